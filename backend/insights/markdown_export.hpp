// The Markdown transcript of one stream of a session: header, sealed Phase 1 positions, the Phase 3
// dialogue with consensus scores and moderator verdicts, the score trajectory and the final synthesis
// with its evidence chain, preserved dissent, open questions and audit; and the download file name.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/identity/message.hpp"
#include "backend/util/json.hpp"

namespace qv {

class Persistence;

struct ExportRound {
    int round = 0;
    std::vector<Message> messages;  // timestamp order
};

struct ExportInput {
    json session = json::object();
    std::vector<Message> positions;    // sealed Phase 1 positions, file-name order
    std::vector<ExportRound> rounds;   // round order
    std::vector<json> snapshots;       // consensus snapshot lines, file order
    std::vector<json> interrupts;      // interrupt journal, file order
    std::optional<json> result;        // the stream's result record
};

// The Markdown document, lines joined by "\n".
std::string render_markdown_export(const ExportInput& input);

// Reads everything the export shows for `stream_id` from the store. Throws what load_session throws.
ExportInput load_export_input(const Persistence& store, std::string_view session_id, std::string_view stream_id);

// The title reduced to a file-name part: umlauts spelled out, blanks as "_", only letters and digits
// of any script, "_" and "-" kept, "session_export" when nothing is left, at most 60 characters.
std::string safe_export_title(std::string_view title);

// "Quorvane_<safe title>_<YYYY_MM_DD>.md" for the UTC date of `now`.
std::string export_file_name(std::string_view title, std::chrono::system_clock::time_point now);

// The Content-Disposition value: attachment; filename="<name>", the name's non-ASCII characters
// dropped; and when it has any, filename*=UTF-8''<percent-encoded name> as well.
std::string export_content_disposition(std::string_view file_name);

// A stored timestamp as "YYYY-MM-DD HH:MM UTC"; "—" when missing; as stored when unreadable.
std::string export_date(const json& timestamp);

}  // namespace qv

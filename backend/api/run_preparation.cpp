// The preparation rules of a run: the panel that runs, its snapshot, and the Phase 1 staleness check.
#include "backend/api/run_preparation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "backend/engine/async_util.hpp"
#include "backend/util/text.hpp"
#include "backend/util/json_fields.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/storage/errors.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/log.hpp"
#include "backend/util/time.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Function-local static, so the channel is built on first use and then shared by every caller in
// this file.
const LogChannel& log() {
    static const LogChannel channel("api.run_preparation");
    return channel;
}

// Length cap passed to text::utf8_prefix when a label is derived from a custom role text.
constexpr std::size_t CUSTOM_LABEL_CHARS = 60;
// How many leading hex digits of the SHA-256 digest are kept: 16 of its 64, that is 64 bits of the
// hash.
constexpr std::size_t FINGERPRINT_DIGITS = 16;

// The fast-mode model of each provider (the session routes use the same table).
constexpr std::pair<Provider, std::string_view> FAST_MODELS[] = {
    {Provider::anthropic, "claude-sonnet-4-6"},
    {Provider::openai, "gpt-5-mini"},
    {Provider::google, "gemini-2.5-flash"},
    {Provider::mistral, "mistral-small-latest"},
};

using text::lower;

// Display form of a seat: its name followed by the provider's text name in parentheses.
std::string member_label(const PanelMemberConfig& member) {
    return fmt::format("{} ({})", member.name, to_string(member.provider));
}

// Keeps the seats whose provider has a key; throws RunStartError when none is left.
PreparedPanel filter_by_keys(PanelMembers panel, std::size_t configured) {
    // `configured` keeps the seat count from before filtering, so callers can compare it with what
    // survived.
    PreparedPanel out{.configured = configured};
    for (auto& member : panel) {
        // The key store is asked by the provider's text name; a seat whose provider has no key is
        // dropped, and its label goes to removed_labels.
        if (key_is_set(to_string(member.provider))) {
            out.kept_names.push_back(member.name);
            out.panel.push_back(std::move(member));
        } else {
            out.removed_labels.push_back(member_label(member));
        }
    }
    // An empty input panel also ends here, because nothing was kept.
    if (out.panel.empty())
        throw RunStartError(
            "No panel members have API keys configured. Go to Settings → API keys and add at least one provider.");
    return out;
}

}  // namespace

// Order matters: custom models, then fast mode, then role overrides, then the key filter, then
// expansion and directives. Expansion and directives therefore only ever see seats that have keys.
PreparedPanel prepare_run_panel(const RunRequest& request, const AppConfig& config, const PanelHooks& hooks) {
    const RunOptions& o = request.options;
    PanelMembers panel = config.panel;
    if (!o.custom_models.empty() && hooks.apply_custom_models)
        panel = hooks.apply_custom_models(std::move(panel), o.custom_models);
    // With both flags set, deep_reasoning wins and the models stay as configured. Otherwise fast
    // mode swaps the model only for providers listed in FAST_MODELS; any other provider keeps its
    // model.
    if (o.fast_mode && o.deep_reasoning) {
        log().info("Ignoring fast_mode for {}/{} — deep_reasoning=True takes precedence", request.session_id,
                   request.stream_id);
    } else if (o.fast_mode) {
        for (auto& member : panel)
            for (const auto& [provider, model] : FAST_MODELS)
                if (member.provider == provider) member.model = std::string(model);
    }
    // Role choices are stored per configured seat, so they are applied before the key filter: a
    // filtered seat must not shift the roles of the seats after it.
    if (!o.role_preset_ids.empty() || !o.custom_roles.empty())
        panel = apply_role_overrides(std::move(panel), o.role_preset_ids, o.custom_roles, hooks.find_role_preset);
    // The configured count is taken from config.panel, not from the panel that the hooks may have
    // reshaped.
    PreparedPanel prepared = filter_by_keys(std::move(panel), config.panel.size());
    PanelMembers& seats = prepared.panel;
    // A copies_per_provider of 1 or less, or a missing hook, leaves the seats as filtered.
    if (o.copies_per_provider > 1 && hooks.expand_panel)
        seats = hooks.expand_panel(std::move(seats), o.copies_per_provider, o.deep_reasoning, o.diversify_roles);
    if (!o.directive_texts.empty() && hooks.apply_directives)
        seats = hooks.apply_directives(std::move(seats), o.directive_texts);
    return prepared;
}

// Tools need the request flag and a tavily key. A voyage key is needed only when the embeddings
// provider is voyage.
bool tools_available(const RunOptions& options, const AppConfig& config) {
    return options.enable_tools && key_is_set("tavily") &&
           (config.embeddings.provider != EmbeddingsProvider::voyage || key_is_set("voyage"));
}

// Storage failures are logged, not thrown, so a failed snapshot write never stops the run.
awaitable<void> refresh_panel_snapshot(const Persistence& store, const std::string& session_id,
                                       const PanelMembers& panel) {
    json snapshot = json::array();
    for (const auto& member : panel) snapshot.push_back(json(member));
    // Captures by reference; the snapshot is moved into the update when the write is queued.
    auto queue = [&](Persistence::WriteDone done) {
        store.queue_update_session(session_id, json{{"panel_snapshot", std::move(snapshot)}, {"panel_size", panel.size()}},
                                   std::move(done));
    };
    auto storing = await_store_write(std::move(queue));  // outside the try block (GCC 12)
    try {
        co_await std::move(storing);
        log().info("Refreshed panel_snapshot for {} with {} members", session_id, panel.size());
    } catch (const std::exception& e) {
        log().warning("Failed to refresh panel_snapshot for {}: {}", session_id, e.what());
    }
}

// A stream counts as root when its record's parent_stream_id text is empty.
bool is_root_stream(const Persistence& store, std::string_view session_id, std::string_view stream_id) {
    try {
        return text_field(store.load_stream(session_id, stream_id), "parent_stream_id").empty();
    } catch (const StreamNotFound&) {
        return true;  // the orchestrator runs a stream without a record as a root stream too
    } catch (const std::exception& e) {
        // Unsure what the stream is: never wipe anything on a guess.
        log().warning("Cannot read the stream record of {}/{}: {}", session_id, stream_id, e.what());
        return false;
    }
}

// Moves whatever exists of the stream's debate into a new archive folder and resets the stream to
// idle. It returns nullopt, and changes nothing, when none of the listed paths exist.
std::optional<fs::path> archive_stream_debate(const Persistence& store, std::string_view session_id,
                                              std::string_view stream_id) {
    const fs::path stream = store.stream_dir(session_id, stream_id);
    // The parent of round 1's folder is the folder that holds every round, so all rounds move
    // together.
    const std::vector<fs::path> debate = {
        store.round_dir(session_id, stream_id, 1).parent_path(),
        stream / CONSENSUS_SNAPSHOTS_FILE,
        stream / SHORT_TAILS_FILE,
        stream / INTERRUPTS_FILE,
        stream / ROLE_HISTORY_FILE,
        store.result_path(session_id, stream_id),
        store.personality_profile_path(session_id, stream_id),
        store.executive_report_path(session_id, stream_id),
    };
    std::vector<fs::path> present;
    // symlink_status checks the link itself, so a dangling symlink still counts as present and is
    // moved.
    for (const auto& path : debate)
        if (fs::exists(fs::symlink_status(path))) present.push_back(path);
    if (present.empty()) return std::nullopt;

    std::string stamp = now_timestamp();
    // Colons become dashes so the timestamp can name a folder.
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    fs::path folder = stream / ARCHIVE_FOLDER / stamp;
    // A name already taken gets a suffix: stamp, then stamp-2, stamp-3 and so on until a free one
    // is found.
    for (int n = 2; fs::exists(fs::symlink_status(folder)); ++n)
        folder = stream / ARCHIVE_FOLDER / fmt::format("{}-{}", stamp, n);
    fs::create_directories(folder);
    for (const auto& path : present) fs::rename(path, folder / path.filename());
    // Done only after every present path has been moved.
    store.update_stream(session_id, stream_id, json{{"status", "idle"}, {"updated_at", now_timestamp()}});
    return folder;
}

namespace {

// The refusal of a start whose earlier debate could not be set aside because of `cause`.
[[noreturn]] void refuse_fresh_start(const RunRequest& request, const std::exception& cause) {
    // Logs and then always throws; the cause's message is embedded in the user-facing text.
    log().error("Could not start {}/{} afresh on the edited brief: {}", request.session_id, request.stream_id,
                cause.what());
    throw RunStartError(fmt::format(
        "The brief has changed, but the earlier debate could not be set aside ({}). Nothing was started.",
        cause.what()));
}

}  // namespace

// Fingerprints topic, goal and constraints and compares the result with the stored fingerprint. On
// a change it archives the stream's debate, deletes the session's Phase 1 positions, and only then
// stores the new fingerprint.
awaitable<void> check_phase1_staleness(const Persistence& store, const RunRequest& request) {
    const std::string fingerprint = phase1_context_fingerprint(request.topic, request.goal, request.constraints);
    std::string stored;
    try {
        // If the session cannot be read, the check is skipped and the start goes ahead.
        stored = text_field(*store.load_session_shared(request.session_id), "phase1_context_hash");
    } catch (const std::exception& e) {
        log().warning("Phase 1 staleness check skipped for {}: {}", request.session_id, e.what());
        co_return;
    }
    if (stored == fingerprint) co_return;
    // Nothing is stored until the old debate is set aside and its positions are gone: a failure leaves
    // the old fingerprint, so the next start sees the change again and retries.
    if (!stored.empty()) {
        // Runs only when an earlier fingerprint exists; a first start just records its
        // fingerprint.
        try {
            if (auto folder = archive_stream_debate(store, request.session_id, request.stream_id))
                log().info("Archived the debate of {}/{} held on the earlier brief to {}", request.session_id,
                           request.stream_id, folder->string());
            // Removes the Phase 1 folder of the whole session, not just this stream.
            fs::remove_all(store.phase1_dir(request.session_id));
            log().info("Invalidated stale Phase 1 positions for {} (topic/goal/constraints changed since last seal)",
                       request.session_id);
        } catch (const std::exception& e) {
            // Any failure while setting the old debate aside becomes a RunStartError.
            refuse_fresh_start(request, e);
        }
    }
    auto queue = [&](Persistence::WriteDone done) {
        store.queue_update_session(request.session_id, json{{"phase1_context_hash", fingerprint}}, std::move(done));
    };
    auto storing = await_store_write(std::move(queue));  // outside the try block (GCC 12)
    try {
        co_await std::move(storing);
    } catch (const std::exception& e) {
        refuse_fresh_start(request, e);
    }
}

// Example: "\n  You are a cautious auditor. Focus on risk." takes its first non-blank line, cuts
// it at the first dot and drops the case-insensitive lead, giving "cautious auditor".
std::string derive_custom_role_label(std::string_view custom_role) {
    std::string_view line;
    std::size_t start = 0;
    // The condition is `<=` so the last line is still read; when no newline is left, end becomes
    // the size and start passes it.
    while (start <= custom_role.size()) {
        const std::size_t end = std::min(custom_role.find('\n', start), custom_role.size());
        const std::string_view candidate = text::trim(custom_role.substr(start, end - start));
        if (!candidate.empty()) {
            line = candidate;
            break;
        }
        start = end + 1;
    }
    if (const auto dot = line.find('.'); dot != std::string_view::npos) line = line.substr(0, dot);
    line = text::trim(line);
    const std::string folded = lower(line);
    // Longer leads are tried first; otherwise "you are " would also match and leave the "a " or
    // "an " behind.
    for (std::string_view lead : {"you are an ", "you are a ", "you are "}) {
        if (folded.starts_with(lead)) {
            line = line.substr(lead.size());
            break;
        }
    }
    const std::string label(text::trim(text::utf8_prefix(line, CUSTOM_LABEL_CHARS)));
    // An all-blank text, or a first line that starts with a dot, yields "Custom role".
    return label.empty() ? "Custom role" : label;
}

// Matches entries to seats by index. A non-blank custom role beats a preset for the same seat and
// clears its preset id.
PanelMembers apply_role_overrides(PanelMembers panel, const std::vector<std::string>& role_preset_ids,
                                  const std::vector<std::string>& custom_roles,
                                  const std::function<std::optional<RolePresetRef>(std::string_view)>& find_preset) {
    for (std::size_t i = 0; i < panel.size(); ++i) {
        PanelMemberConfig& member = panel[i];
        // A whitespace-only custom role counts as absent, so the preset at that index can still
        // apply.
        if (i < custom_roles.size() && !text::trim(custom_roles[i]).empty()) {
            member.role = custom_roles[i];
            member.role_display_name = derive_custom_role_label(custom_roles[i]);
            member.role_preset_id = std::nullopt;
            continue;
        }
        // Lists shorter than the panel leave the later seats untouched.
        if (i >= role_preset_ids.size() || !find_preset) continue;
        const std::string_view preset_id = text::trim(role_preset_ids[i]);
        if (preset_id.empty()) continue;
        // An unknown preset id leaves the seat unchanged.
        if (auto preset = find_preset(preset_id)) {
            member.role = preset->prompt;
            member.role_display_name = preset->display_name;
            member.role_preset_id = std::string(preset_id);
        }
    }
    return panel;
}

std::string phase1_context_fingerprint(std::string_view topic, std::string_view goal,
                                       const std::optional<std::string>& constraints) {
    // Fields are joined with '|'; absent constraints hash the same as empty ones.
    const std::string material = fmt::format("{}|{}|{}", topic, goal, constraints.value_or(""));
    return sha256_hex(material).substr(0, FINGERPRINT_DIGITS);
}

}  // namespace qv

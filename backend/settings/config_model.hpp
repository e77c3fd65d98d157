// The typed configuration record: its closed value sets, its sections with their defaults and bounds,
// and the one strict conversion between those records and JSON (unknown keys, wrong kinds, values out
// of bounds or outside a closed set are all refused, each named with its field path and reason).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/errors.hpp"

namespace qv {

using json = nlohmann::ordered_json;

QV_DEFINE_ERROR(ConfigError, Error);

// One failing field: its path ("consensus.threshold", "panel[1].provider") and why it fails.
struct ConfigIssue {
    std::string field;
    std::string reason;
};

// A configuration (or one of its records) that does not validate. The message lists every failing
// field as "<field>: <reason>", joined by "; ".
class ConfigValidationError : public ConfigError {
public:
    explicit ConfigValidationError(std::vector<ConfigIssue> issues);
    const std::vector<ConfigIssue>& issues() const noexcept { return issues_; }
    std::string_view name() const noexcept override { return "ConfigValidationError"; }

private:
    std::vector<ConfigIssue> issues_;
};

// ---- Closed value sets -------------------------------------------------------------------------

enum class Provider { anthropic, openai, google, mistral };
enum class EmbeddingsProvider { bge_m3, voyage };
enum class WebSearchProvider { tavily, brave, none };
enum class DialogueMode { full, compact, stenographic };
enum class RotationStrategy { rotating, fixed };
enum class Phase1FailureAction { pause_and_ask, drop_failing_and_continue, abort };

// The text of every value of a closed set, in declaration order (the enum's value is the index).
template <class E>
struct ClosedSet;
template <>
struct ClosedSet<Provider> {
    static constexpr std::array<std::string_view, 4> names{"anthropic", "openai", "google", "mistral"};
};
template <>
struct ClosedSet<EmbeddingsProvider> {
    static constexpr std::array<std::string_view, 2> names{"bge_m3", "voyage"};
};
template <>
struct ClosedSet<WebSearchProvider> {
    static constexpr std::array<std::string_view, 3> names{"tavily", "brave", "none"};
};
template <>
struct ClosedSet<DialogueMode> {
    static constexpr std::array<std::string_view, 3> names{"full", "compact", "stenographic"};
};
template <>
struct ClosedSet<RotationStrategy> {
    static constexpr std::array<std::string_view, 2> names{"rotating", "fixed"};
};
template <>
struct ClosedSet<Phase1FailureAction> {
    static constexpr std::array<std::string_view, 3> names{"pause_and_ask", "drop_failing_and_continue",
                                                           "abort"};
};

template <class E>
concept ClosedSetEnum = requires { ClosedSet<E>::names; };

// The value's text, e.g. to_string(Provider::openai) == "openai".
template <ClosedSetEnum E>
constexpr std::string_view to_string(E value) {
    return ClosedSet<E>::names[static_cast<std::size_t>(value)];
}

// The value whose text is exactly `text` (case-sensitive), or nothing.
template <ClosedSetEnum E>
constexpr std::optional<E> parse_closed(std::string_view text) {
    for (std::size_t i = 0; i < ClosedSet<E>::names.size(); ++i) {
        if (ClosedSet<E>::names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

// ---- Records -----------------------------------------------------------------------------------

// One seat of the debating panel.
struct PanelMemberConfig {
    std::string name;                              // required; display name, e.g. "Strategist"
    Provider provider = Provider::anthropic;       // required; the vendor API serving the seat
    std::string model;                             // required; vendor model identifier
    std::string role;                              // required; the seat's system-prompt character
    double temperature = 0.5;                      // 0.0 to 2.0
    std::optional<std::string> role_display_name;  // short label of an applied expert role
    std::optional<std::string> role_preset_id;     // id of the applied role preset
};

struct ModeratorConfig {
    bool enabled = true;
    Provider provider = Provider::anthropic;
    std::string model = "claude-sonnet-4-6";
    std::string role;  // the moderator's system prompt; the shipped defaults carry the real text
    bool clarification_pause_enabled = true;
};

// The small model of the side tasks (short-tail summaries, compression, fact digests).
struct SummariserConfig {
    Provider provider = Provider::anthropic;
    std::string model = "claude-haiku-4-5-20251001";
    int max_chars = 300;  // 40 to 500
};

struct EmbeddingsConfig {
    EmbeddingsProvider provider = EmbeddingsProvider::bge_m3;
    std::string model = "BAAI/bge-m3";
    int dimensions = 1024;  // 64 to 4096; carried, passed to no backend
};

struct NliJudgeConfig {
    Provider provider = Provider::anthropic;
    std::string model = "claude-sonnet-4-6";
};

struct ConsensusConfig {
    double threshold = 0.8;           // 0.0 to 1.0
    int min_agreement_rounds = 2;     // 1 to 10
    int max_rounds = 12;              // 1 to 50
    int saturation_window = 3;        // 0 to 10; 0 switches the plateau rule off
    double saturation_epsilon = 0.005;  // 0.0 to 0.5
    std::string scoring_method = "bge_m3_cosine + sonnet_nli";  // carried
    bool allow_autonomous_end = true;                            // carried
};

struct Phase1Config {
    bool strict = true;  // carried
    int retries = 3;     // 0 to 10: retries after the first attempt
    std::vector<int> retry_backoff_seconds{5, 20, 60};  // wait before retry n; last repeats; empty = 5
    Phase1FailureAction on_persistent_failure = Phase1FailureAction::pause_and_ask;  // carried
};

struct Phase3Config {
    DialogueMode default_mode = DialogueMode::full;
    bool allow_mode_changes = true;
    RotationStrategy rotation = RotationStrategy::rotating;
    double soft_timeout_multiplier = 2.0;        // 1.0 to 10.0; carried
    int hard_timeout_seconds = 600;              // 1 to 3600
    int max_consecutive_skips_before_flag = 3;   // 1 to 20
    int auto_downshift_after_round = 0;          // 0 to 50; 0 = off
};

struct StreamsConfig {
    std::string default_stream_name = "main";
    int max_concurrent_streams = 3;           // 1 to 16; carried
    bool allow_branch_at_skipped_turn = true;  // carried
    bool require_injection_for_branch = false;  // carried
    bool auto_name_branches = true;             // carried
};

struct WebSearchConfig {
    WebSearchProvider backend = WebSearchProvider::tavily;
    WebSearchProvider fallback = WebSearchProvider::brave;
    int max_queries_per_turn = 3;  // 0 to 20; carried
};

// Both paths are carried for display only: the folders in use are resolved elsewhere.
struct PersistenceConfig {
#ifdef __APPLE__
    std::string icloud_dir = "~/Library/Mobile Documents/com~apple~CloudDocs/quorvane-system";
    std::string local_index = "~/Library/Application Support/quorvane-system/index.db";
#else
    std::string icloud_dir = "~/.local/share/quorvane-system";
    std::string local_index = "~/.local/share/quorvane-system/index.db";
#endif
};

struct ComplianceConfig {
    bool mandatsmodus_required = false;
};

struct UIConfig {
    std::string theme = "dark";  // read by the browser page only; not checked against a list
};

// The one typed configuration of the system. Shared instances are read-only: a caller that needs a
// variant copies it.
struct AppConfig {
    std::vector<PanelMemberConfig> panel;  // required
    ModeratorConfig moderator;
    SummariserConfig summariser;
    EmbeddingsConfig embeddings;
    NliJudgeConfig nli_judge;
    ConsensusConfig consensus;
    Phase1Config phase1;
    Phase3Config phase3;
    StreamsConfig streams;
    WebSearchConfig web_search;
    PersistenceConfig persistence;
    ComplianceConfig compliance;
    UIConfig ui;
};

// ---- JSON forms --------------------------------------------------------------------------------
// to_json writes every field in declaration order. from_json validates strictly and throws
// ConfigValidationError naming every failing field; paths are relative to the record given.

void to_json(json& j, Provider v);
void to_json(json& j, EmbeddingsProvider v);
void to_json(json& j, WebSearchProvider v);
void to_json(json& j, DialogueMode v);
void to_json(json& j, RotationStrategy v);
void to_json(json& j, Phase1FailureAction v);
void from_json(const json& j, Provider& v);
void from_json(const json& j, EmbeddingsProvider& v);
void from_json(const json& j, WebSearchProvider& v);
void from_json(const json& j, DialogueMode& v);
void from_json(const json& j, RotationStrategy& v);
void from_json(const json& j, Phase1FailureAction& v);

void to_json(json& j, const PanelMemberConfig& v);
void to_json(json& j, const ModeratorConfig& v);
void to_json(json& j, const SummariserConfig& v);
void to_json(json& j, const EmbeddingsConfig& v);
void to_json(json& j, const NliJudgeConfig& v);
void to_json(json& j, const ConsensusConfig& v);
void to_json(json& j, const Phase1Config& v);
void to_json(json& j, const Phase3Config& v);
void to_json(json& j, const StreamsConfig& v);
void to_json(json& j, const WebSearchConfig& v);
void to_json(json& j, const PersistenceConfig& v);
void to_json(json& j, const ComplianceConfig& v);
void to_json(json& j, const UIConfig& v);
void to_json(json& j, const AppConfig& v);

void from_json(const json& j, PanelMemberConfig& v);
void from_json(const json& j, ModeratorConfig& v);
void from_json(const json& j, SummariserConfig& v);
void from_json(const json& j, EmbeddingsConfig& v);
void from_json(const json& j, NliJudgeConfig& v);
void from_json(const json& j, ConsensusConfig& v);
void from_json(const json& j, Phase1Config& v);
void from_json(const json& j, Phase3Config& v);
void from_json(const json& j, StreamsConfig& v);
void from_json(const json& j, WebSearchConfig& v);
void from_json(const json& j, PersistenceConfig& v);
void from_json(const json& j, ComplianceConfig& v);
void from_json(const json& j, UIConfig& v);
void from_json(const json& j, AppConfig& v);

// Validates a whole configuration mapping. Throws ConfigValidationError listing every failing field.
AppConfig validate_app_config(const json& mapping);

// The JSON rendering of a panel (an array of seats), as stored in session snapshots.
json panel_to_json(const std::vector<PanelMemberConfig>& panel);
// Reads a stored panel. Throws ConfigValidationError (fields named "panel[<i>].<field>").
std::vector<PanelMemberConfig> panel_from_json(const json& panel);

}  // namespace qv

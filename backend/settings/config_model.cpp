// Strict reading and ordered writing of the configuration records. Each record's fields are listed
// once (describe) and walked by a reader or a writer, so the JSON form and the validation can never
// disagree about names, order or bounds.
#include "backend/settings/config_model.hpp"

#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <set>

#include "backend/util/json.hpp"

namespace qv {

namespace {

// Inclusive bounds of a numeric field.
template <class T>
struct Range {
    T lo;
    T hi;
};

// Reals in messages always carry a decimal point, so 2.0 is told from the integer 2.
std::string number_text(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string kind_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::object: return "mapping";
        case json::value_t::array: return "list";
        case json::value_t::string: return "text";
        case json::value_t::boolean: return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        case json::value_t::number_float: return "real";
        default: return "other";
    }
}

// A value quoted for a message, cut so a pasted essay does not flood the description.
std::string quoted_value(const json& v) {
    std::string s = v.is_string() ? v.get_ref<const std::string&>() : dump_compact(v);
    if (s.size() > 60) s = s.substr(0, 60) + "…";
    return "'" + s + "'";
}

class Reader {
public:
    Reader(const json& object, std::string path, std::vector<ConfigIssue>& issues)
        : object_(object), path_(std::move(path)), issues_(issues) {}

    template <class T, class... Extra>
    void field(std::string_view key, T& out, const Extra&... extra) {
        declared_.insert(std::string(key));
        auto it = object_.find(std::string(key));
        if (it != object_.end()) read(*it, out, child(key), extra...);
    }

    template <class T>
    void required(std::string_view key, T& out) {
        declared_.insert(std::string(key));
        auto it = object_.find(std::string(key));
        if (it == object_.end()) {
            issue(child(key), "field required");
        } else {
            read(*it, out, child(key));
        }
    }

    // Reports every key the record does not declare.
    void finish() {
        for (const auto& [key, value] : object_.items()) {
            if (!declared_.contains(key)) issue(child(key), "unknown field");
        }
    }

private:
    std::string child(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }
    void issue(std::string field, std::string reason) { issues_.push_back({std::move(field), std::move(reason)}); }
    void wrong_kind(const std::string& path, std::string_view wanted, const json& v) {
        issue(path, fmt::format("must be {} (got {})", wanted, kind_name(v)));
    }

    void check_range(const std::string& path, double value, const Range<double>& r) {
        if (value < r.lo) {
            issue(path, fmt::format("must be at least {} (got {})", number_text(r.lo), number_text(value)));
        } else if (value > r.hi) {
            issue(path, fmt::format("must be at most {} (got {})", number_text(r.hi), number_text(value)));
        }
    }

    void read(const json& v, bool& out, const std::string& path) {
        if (!v.is_boolean()) return wrong_kind(path, "a boolean", v);
        out = v.get<bool>();
    }

    void read(const json& v, int& out, const std::string& path, const Range<int>& r = {INT_MIN, INT_MAX}) {
        long long n = 0;
        if (v.is_number_integer()) {
            if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX)) {
                n = INT64_MAX;
            } else {
                n = v.get<long long>();
            }
        } else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
                   v.get<double>() == std::trunc(v.get<double>()) && std::fabs(v.get<double>()) < 9e18) {
            n = static_cast<long long>(v.get<double>());
        } else {
            return wrong_kind(path, "an integer", v);
        }
        if (n < r.lo) {
            issue(path, fmt::format("must be at least {} (got {})", r.lo, n));
        } else if (n > r.hi) {
            issue(path, fmt::format("must be at most {} (got {})", r.hi, n));
        } else {
            out = static_cast<int>(n);
        }
    }

    void read(const json& v, double& out, const std::string& path, const Range<double>& r) {
        if (!v.is_number() || !std::isfinite(v.get<double>())) return wrong_kind(path, "a finite number", v);
        double d = v.get<double>();
        std::size_t before = issues_.size();
        check_range(path, d, r);
        if (issues_.size() == before) out = d;
    }

    void read(const json& v, std::string& out, const std::string& path) {
        if (!v.is_string()) return wrong_kind(path, "text", v);
        out = v.get<std::string>();
    }

    void read(const json& v, std::optional<std::string>& out, const std::string& path) {
        if (v.is_null()) {
            out.reset();
        } else if (v.is_string()) {
            out = v.get<std::string>();
        } else {
            wrong_kind(path, "text or null", v);
        }
    }

    template <ClosedSetEnum E>
    void read(const json& v, E& out, const std::string& path) {
        std::string allowed;
        for (auto n : ClosedSet<E>::names) allowed += (allowed.empty() ? "'" : ", '") + std::string(n) + "'";
        std::optional<E> parsed;
        if (v.is_string()) parsed = parse_closed<E>(v.get_ref<const std::string&>());
        if (!parsed) return issue(path, fmt::format("must be one of {} (got {})", allowed, quoted_value(v)));
        out = *parsed;
    }

    void read(const json& v, std::vector<int>& out, const std::string& path) {
        if (!v.is_array()) return wrong_kind(path, "a list of integers", v);
        std::vector<int> items(v.size(), 0);
        std::size_t before = issues_.size();
        for (std::size_t i = 0; i < v.size(); ++i) read(v[i], items[i], fmt::format("{}[{}]", path, i));
        if (issues_.size() == before) out = std::move(items);
    }

    template <class Record>
        requires requires(Reader& r, Record& c) { describe(r, c); }
    void read(const json& v, Record& out, const std::string& path) {
        if (!v.is_object()) return wrong_kind(path, "a mapping", v);
        Reader nested(v, path, issues_);
        describe(nested, out);
        nested.finish();
    }

    template <class Record>
    void read(const json& v, std::vector<Record>& out, const std::string& path) {
        if (!v.is_array()) return wrong_kind(path, "a list", v);
        std::vector<Record> items(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) read(v[i], items[i], fmt::format("{}[{}]", path, i));
        out = std::move(items);
    }

    const json& object_;
    std::string path_;
    std::vector<ConfigIssue>& issues_;
    std::set<std::string, std::less<>> declared_;
};

class Writer {
public:
    explicit Writer(json& out) : out_(out) {}

    template <class T, class... Extra>
    void field(std::string_view key, const T& value, const Extra&...) {
        out_[std::string(key)] = value_of(value);
    }
    template <class T>
    void required(std::string_view key, const T& value) {
        out_[std::string(key)] = value_of(value);
    }

private:
    static json value_of(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
    template <class T>
    static json value_of(const T& v) {
        return json(v);
    }

    json& out_;
};

// ---- The field lists: order is the JSON order; ranges are inclusive -----------------------------

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, PanelMemberConfig>
{
    v.required("name", c.name);
    v.required("provider", c.provider);
    v.required("model", c.model);
    v.required("role", c.role);
    v.field("temperature", c.temperature, Range<double>{0.0, 2.0});
    v.field("role_display_name", c.role_display_name);
    v.field("role_preset_id", c.role_preset_id);
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, ModeratorConfig>
{
    v.field("enabled", c.enabled);
    v.field("provider", c.provider);
    v.field("model", c.model);
    v.field("role", c.role);
    v.field("clarification_pause_enabled", c.clarification_pause_enabled);
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, SummariserConfig>
{
    v.field("provider", c.provider);
    v.field("model", c.model);
    v.field("max_chars", c.max_chars, Range<int>{40, 500});
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, EmbeddingsConfig>
{
    v.field("provider", c.provider);
    v.field("model", c.model);
    v.field("dimensions", c.dimensions, Range<int>{64, 4096});
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, NliJudgeConfig>
{
    v.field("provider", c.provider);
    v.field("model", c.model);
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, ConsensusConfig>
{
    v.field("threshold", c.threshold, Range<double>{0.0, 1.0});
    v.field("min_agreement_rounds", c.min_agreement_rounds, Range<int>{1, 10});
    v.field("max_rounds", c.max_rounds, Range<int>{1, 50});
    v.field("saturation_window", c.saturation_window, Range<int>{0, 10});
    v.field("saturation_epsilon", c.saturation_epsilon, Range<double>{0.0, 0.5});
    v.field("scoring_method", c.scoring_method);
    v.field("allow_autonomous_end", c.allow_autonomous_end);
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, Phase1Config>
{
    v.field("strict", c.strict);
    v.field("retries", c.retries, Range<int>{0, 10});
    v.field("retry_backoff_seconds", c.retry_backoff_seconds);
    v.field("on_persistent_failure", c.on_persistent_failure);
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, Phase3Config>
{
    v.field("default_mode", c.default_mode);
    v.field("allow_mode_changes", c.allow_mode_changes);
    v.field("rotation", c.rotation);
    v.field("soft_timeout_multiplier", c.soft_timeout_multiplier, Range<double>{1.0, 10.0});
    v.field("hard_timeout_seconds", c.hard_timeout_seconds, Range<int>{1, 3600});
    v.field("max_consecutive_skips_before_flag", c.max_consecutive_skips_before_flag, Range<int>{1, 20});
    v.field("auto_downshift_after_round", c.auto_downshift_after_round, Range<int>{0, 50});
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, StreamsConfig>
{
    v.field("default_stream_name", c.default_stream_name);
    v.field("max_concurrent_streams", c.max_concurrent_streams, Range<int>{1, 16});
    v.field("allow_branch_at_skipped_turn", c.allow_branch_at_skipped_turn);
    v.field("require_injection_for_branch", c.require_injection_for_branch);
    v.field("auto_name_branches", c.auto_name_branches);
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, WebSearchConfig>
{
    v.field("backend", c.backend);
    v.field("fallback", c.fallback);
    v.field("max_queries_per_turn", c.max_queries_per_turn, Range<int>{0, 20});
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, PersistenceConfig>
{
    v.field("icloud_dir", c.icloud_dir);
    v.field("local_index", c.local_index);
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, ComplianceConfig>
{
    v.field("mandatsmodus_required", c.mandatsmodus_required);
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, UIConfig>
{
    v.field("theme", c.theme);
}

template <class V, class C>
void describe(V& v, C& c)
    requires std::same_as<std::remove_const_t<C>, AppConfig>
{
    v.required("panel", c.panel);
    v.field("moderator", c.moderator);
    v.field("summariser", c.summariser);
    v.field("embeddings", c.embeddings);
    v.field("nli_judge", c.nli_judge);
    v.field("consensus", c.consensus);
    v.field("phase1", c.phase1);
    v.field("phase3", c.phase3);
    v.field("streams", c.streams);
    v.field("web_search", c.web_search);
    v.field("persistence", c.persistence);
    v.field("compliance", c.compliance);
    v.field("ui", c.ui);
}

template <class Record>
void write_record(json& j, const Record& record) {
    j = json::object();
    Writer w(j);
    describe(w, record);
}

// Reads a record at `path` ("" for the top), throwing every issue found at once.
template <class Record>
Record read_record(const json& j, const std::string& path) {
    std::vector<ConfigIssue> issues;
    Record record;
    if (!j.is_object()) {
        issues.push_back({path.empty() ? "(root)" : path, fmt::format("must be a mapping (got {})", kind_name(j))});
    } else {
        Reader r(j, path, issues);
        describe(r, record);
        r.finish();
    }
    if (!issues.empty()) throw ConfigValidationError(std::move(issues));
    return record;
}

template <ClosedSetEnum E>
E read_enum(const json& j) {
    if (j.is_string()) {
        if (auto v = parse_closed<E>(j.get_ref<const std::string&>())) return *v;
    }
    std::string allowed;
    for (auto n : ClosedSet<E>::names) allowed += (allowed.empty() ? "'" : ", '") + std::string(n) + "'";
    throw ConfigValidationError({{"(value)", fmt::format("must be one of {} (got {})", allowed, quoted_value(j))}});
}

std::string describe_issues(const std::vector<ConfigIssue>& issues) {
    std::string out;
    for (const auto& i : issues) {
        if (!out.empty()) out += "; ";
        out += i.field + ": " + i.reason;
    }
    return out;
}

}  // namespace

ConfigValidationError::ConfigValidationError(std::vector<ConfigIssue> issues)
    : ConfigError(describe_issues(issues)), issues_(std::move(issues)) {}

void to_json(json& j, Provider v) { j = std::string(to_string(v)); }
void to_json(json& j, EmbeddingsProvider v) { j = std::string(to_string(v)); }
void to_json(json& j, WebSearchProvider v) { j = std::string(to_string(v)); }
void to_json(json& j, DialogueMode v) { j = std::string(to_string(v)); }
void to_json(json& j, RotationStrategy v) { j = std::string(to_string(v)); }
void to_json(json& j, Phase1FailureAction v) { j = std::string(to_string(v)); }
void from_json(const json& j, Provider& v) { v = read_enum<Provider>(j); }
void from_json(const json& j, EmbeddingsProvider& v) { v = read_enum<EmbeddingsProvider>(j); }
void from_json(const json& j, WebSearchProvider& v) { v = read_enum<WebSearchProvider>(j); }
void from_json(const json& j, DialogueMode& v) { v = read_enum<DialogueMode>(j); }
void from_json(const json& j, RotationStrategy& v) { v = read_enum<RotationStrategy>(j); }
void from_json(const json& j, Phase1FailureAction& v) { v = read_enum<Phase1FailureAction>(j); }

void to_json(json& j, const PanelMemberConfig& v) { write_record(j, v); }
void to_json(json& j, const ModeratorConfig& v) { write_record(j, v); }
void to_json(json& j, const SummariserConfig& v) { write_record(j, v); }
void to_json(json& j, const EmbeddingsConfig& v) { write_record(j, v); }
void to_json(json& j, const NliJudgeConfig& v) { write_record(j, v); }
void to_json(json& j, const ConsensusConfig& v) { write_record(j, v); }
void to_json(json& j, const Phase1Config& v) { write_record(j, v); }
void to_json(json& j, const Phase3Config& v) { write_record(j, v); }
void to_json(json& j, const StreamsConfig& v) { write_record(j, v); }
void to_json(json& j, const WebSearchConfig& v) { write_record(j, v); }
void to_json(json& j, const PersistenceConfig& v) { write_record(j, v); }
void to_json(json& j, const ComplianceConfig& v) { write_record(j, v); }
void to_json(json& j, const UIConfig& v) { write_record(j, v); }
void to_json(json& j, const AppConfig& v) { write_record(j, v); }

void from_json(const json& j, PanelMemberConfig& v) { v = read_record<PanelMemberConfig>(j, ""); }
void from_json(const json& j, ModeratorConfig& v) { v = read_record<ModeratorConfig>(j, ""); }
void from_json(const json& j, SummariserConfig& v) { v = read_record<SummariserConfig>(j, ""); }
void from_json(const json& j, EmbeddingsConfig& v) { v = read_record<EmbeddingsConfig>(j, ""); }
void from_json(const json& j, NliJudgeConfig& v) { v = read_record<NliJudgeConfig>(j, ""); }
void from_json(const json& j, ConsensusConfig& v) { v = read_record<ConsensusConfig>(j, ""); }
void from_json(const json& j, Phase1Config& v) { v = read_record<Phase1Config>(j, ""); }
void from_json(const json& j, Phase3Config& v) { v = read_record<Phase3Config>(j, ""); }
void from_json(const json& j, StreamsConfig& v) { v = read_record<StreamsConfig>(j, ""); }
void from_json(const json& j, WebSearchConfig& v) { v = read_record<WebSearchConfig>(j, ""); }
void from_json(const json& j, PersistenceConfig& v) { v = read_record<PersistenceConfig>(j, ""); }
void from_json(const json& j, ComplianceConfig& v) { v = read_record<ComplianceConfig>(j, ""); }
void from_json(const json& j, UIConfig& v) { v = read_record<UIConfig>(j, ""); }
void from_json(const json& j, AppConfig& v) { v = read_record<AppConfig>(j, ""); }

AppConfig validate_app_config(const json& mapping) { return read_record<AppConfig>(mapping, ""); }

json panel_to_json(const std::vector<PanelMemberConfig>& panel) {
    json out = json::array();
    for (const auto& seat : panel) out.push_back(seat);
    return out;
}

std::vector<PanelMemberConfig> panel_from_json(const json& panel) {
    // Read as the root's panel field so that paths and the kind check match a configuration's.
    json wrapper = json::object();
    wrapper["panel"] = panel;
    std::vector<ConfigIssue> issues;
    std::vector<PanelMemberConfig> out;
    Reader r(wrapper, "", issues);
    r.required("panel", out);
    if (!issues.empty()) throw ConfigValidationError(std::move(issues));
    return out;
}

}  // namespace qv

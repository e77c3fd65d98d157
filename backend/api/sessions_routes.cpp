// The session records routes. Handlers do short synchronous file and index work on the loop; every
// refusal is an ApiError with its status and detail, request values of the wrong kind or out of range
// included.
#include "backend/api/sessions_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "backend/api/route_support.hpp"
#include "backend/api/privacy_hooks.hpp"
#include "backend/api/session_hooks.hpp"
#include "backend/audit/audit_log.hpp"
#include "backend/server/router.hpp"
#include "backend/util/json_fields.hpp"
#include "backend/session/session_index.hpp"
#include "backend/session/session_manager.hpp"
#include "backend/settings/config_store.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Built on first use and then shared by every handler in this file, so all session route warnings
// go to one named channel.
const LogChannel& routes_log() {
    static const LogChannel log("api.sessions");
    return log;
}

// The accepted range of copies_per_provider: create, duplicate and update refuse values outside it
// with 400, while the cost preview clamps into it instead.
constexpr std::int64_t MIN_COPIES = 1;
constexpr std::int64_t MAX_COPIES = 5;
// The limit handed to text::utf8_prefix when the topic preview is written into the Mandatsmodus
// approval audit entry.
constexpr std::size_t TOPIC_PREVIEW_CHARS = 140;

// The keys an edit may change, in the order the audit diff lists them (privacy_mapping is handled
// apart: it is stored beside the record, not in it).
constexpr std::array<std::string_view, 15> EDITABLE_FIELDS = {
    "title",           "topic",           "goal",          "constraints",         "copies_per_provider",
    "role_preset_ids", "custom_roles",    "directive_preset_ids", "custom_directives", "custom_models",
    "fast_mode",       "deep_reasoning",  "diversify_roles",      "enable_tools",      "mandatsmodus"};

// Statuses in which nothing runs. A clarification pause ends the run and waits for the user, whose
// answer is often an edit of the brief.
constexpr std::array<std::string_view, 5> EDITABLE_STATUSES = {"paused", "briefed", "concluded", "phase1_blocked",
                                                               "clarification_pause"};

// Answered with 400 when creation leaves mandatsmodus off while compliance.mandatsmodus_required
// is set.
constexpr std::string_view REQUIRED_ON_CREATE =
    "Your preferences require every session to run in Mandatsmodus (compliance.mandatsmodus_required=true). This "
    "session was created without it. Re-submit with mandatsmodus=true or change the preference in Settings.";
// Answered with 400 when an edit of a Mandatsmodus session would set mandatsmodus to false under
// the requirement.
constexpr std::string_view REQUIRED_ON_EDIT =
    "Your preferences require every session to run in Mandatsmodus. This edit would turn it off. Change the "
    "preference in Settings first, or keep mandatsmodus=true.";
// Answered to every edit of a session stored without Mandatsmodus while the requirement is on;
// these are the rows that list marks compliance_locked.
constexpr std::string_view COMPLIANCE_LOCKED =
    "This session is compliance-locked and read-only: your preferences require Mandatsmodus, and this session was "
    "created without it. Duplicate it into a fresh Mandatsmodus session if you need to keep working on this topic.";

// Owned copies of EDITABLE_FIELDS for AuditLog::diff_fields, so the audit diff walks the keys in
// the array's order.
std::vector<std::string> field_names() {
    return {EDITABLE_FIELDS.begin(), EDITABLE_FIELDS.end()};
}

json to_json_list(const std::vector<std::string>& values) { return json(values); }


// Returns the value unchanged inside 1..5; 0 or 6 answer 400, for example "copies_per_provider
// must be 1-5, got 6".
std::int64_t checked_copies(std::int64_t copies) {
    if (copies < MIN_COPIES || copies > MAX_COPIES)
        throw ApiError(400, fmt::format("copies_per_provider must be 1-5, got {}", copies));
    return copies;
}

// title, topic and goal on creation: present, text, and not blank.
std::string required_text(const json& body, std::string_view key) {
    // An absent key, a null and a text made only of whitespace all answer "Missing field '<key>'";
    // a value of another kind, such as a number, answers "<key> must be a string".
    const auto it = body.find(key);
    const auto missing = [&] { return ApiError(400, fmt::format("Missing field '{}'", key)); };
    if (it == body.end() || it->is_null()) throw missing();
    if (!it->is_string()) throw ApiError(400, fmt::format("{} must be a string", key));
    const std::string& text = it->get_ref<const std::string&>();
    // For " \t" find_first_not_of finds nothing and returns npos, so it counts as missing; a text
    // that passes is returned as sent, without trimming.
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) throw missing();
    return text;
}

// The count of entries under "entities" for the audit entry: a mapping that is not an object, has
// no such key or holds a scalar there counts 0; an array or object counts its elements.
int mapping_entity_count(const json& mapping) {
    if (!mapping.is_object()) return 0;
    const auto it = mapping.find("entities");
    if (it == mapping.end() || !it->is_structured()) return 0;
    return static_cast<int>(it->size());
}

// One instance serves every route (made in register_sessions_routes), so all handlers share the
// context, the hooks and one audit log over the same store.
class SessionsApi {
public:
    // Hooks given in the context win; otherwise the application's hooks for the configured data
    // folder are built once here. audit_ is declared after ctx_, so ctx_.store is already moved in
    // when it is used.
    explicit SessionsApi(SessionRoutesContext context)
        : ctx_(std::move(context)),
          hooks_(ctx_.hooks ? ctx_.hooks
                            : std::make_shared<const SessionRouteHooks>(default_session_route_hooks(ctx_.config_data_dir))),
          audit_(ctx_.store) {}

    HttpResponse list(HttpRequest& request);
    HttpResponse cost_preview(HttpRequest& request);
    HttpResponse create(HttpRequest& request);
    HttpResponse duplicate(HttpRequest& request);
    HttpResponse get(HttpRequest& request);
    HttpResponse delete_preview(HttpRequest& request);
    HttpResponse remove(HttpRequest& request);
    awaitable<HttpResponse> update(HttpRequest& request);

private:
    // A new index object on each call, over the context's index path; the mount passes none.
    SessionIndex open_index() const { return SessionIndex(ctx_.index_path); }

    // The configuration in force now. Throws ApiError 500 naming why it cannot be loaded.
    std::shared_ptr<const AppConfig> config() const {
        // Read afresh on every call, so a changed setting applies from the next request on.
        try {
            return get_effective_config(ctx_.config_data_dir);
        } catch (const std::exception& e) {
            throw ApiError(500, fmt::format("The configuration cannot be loaded: {}", e.what()));
        }
    }

    // compliance.mandatsmodus_required; false when the configuration cannot be loaded.
    bool mandatsmodus_required() const {
        // A load failure yields false here instead of an error, so list then marks no row locked
        // and update skips both requirement checks.
        try {
            return get_effective_config(ctx_.config_data_dir)->compliance.mandatsmodus_required;
        } catch (const std::exception&) {
            return false;
        }
    }

    // The stored record; 404 when it is missing or cannot be read.
    json load_or_404(std::string_view session_id) const { return load_session_or_404(ctx_.store, session_id); }

    // A manager whose configuration carries the prepared panel, over an index in line with the files.
    SessionManager manager_with(const AppConfig& config, Panel panel) const {
        // The effective configuration is copied before its panel is replaced, so the shared one is
        // left as it was.
        AppConfig prepared = config;
        prepared.panel = std::move(panel);
        SessionManager manager(ctx_.store, open_index(), std::move(prepared));
        // Syncing first brings the index in line with the session files before create_session adds
        // a row.
        manager.sync_index();
        return manager;
    }

    // The user texts of a session; in Mandatsmodus they must arrive pseudonymised.
    struct PrivateTexts {
        // References into the handler's own variables: check_private_texts writes the mapped texts
        // back through them, so the caller goes on with the mapped forms.
        std::string& title;
        std::string& topic;
        std::string& goal;
        std::optional<std::string>& constraints;
        std::vector<std::string>& custom_roles;
        std::vector<std::string>& custom_directives;
    };

    // Mandatsmodus: each text passed through the session's table (idempotent on pseudonymised text)
    // and checked by the outbound gate; 400 naming fields, labels and counts when one still holds
    // personal data. The client's word that it pseudonymised them is not enough.
    static void check_private_texts(const json& mapping, PrivateTexts texts) {
        // The fields are laid out in a fixed order: title, topic, goal, constraints when present,
        // then each custom role and each custom directive, named like "custom_roles[1]".
        std::vector<std::pair<std::string, std::string>> fields{
            {"title", texts.title}, {"topic", texts.topic}, {"goal", texts.goal}};
        if (texts.constraints) fields.emplace_back("constraints", *texts.constraints);
        for (std::size_t i = 0; i < texts.custom_roles.size(); ++i)
            fields.emplace_back(fmt::format("custom_roles[{}]", i), texts.custom_roles[i]);
        for (std::size_t i = 0; i < texts.custom_directives.size(); ++i)
            fields.emplace_back(fmt::format("custom_directives[{}]", i), texts.custom_directives[i]);
        std::vector<std::string> mapped = checked_client_texts(mapping, fields);
        // checked_client_texts answers one text per field in the same order, and the cursor reads
        // them back in that order. Example: no constraints, two roles and one directive give six
        // fields; mapped[3] and mapped[4] become the roles and mapped[5] the directive.
        std::size_t at = 0;
        texts.title = std::move(mapped[at++]);
        texts.topic = std::move(mapped[at++]);
        texts.goal = std::move(mapped[at++]);
        if (texts.constraints) texts.constraints = std::move(mapped[at++]);
        for (auto& role : texts.custom_roles) role = std::move(mapped[at++]);
        for (auto& directive : texts.custom_directives) directive = std::move(mapped[at++]);
    }

    // Without the hook every mapping passes; a reported problem becomes 400 "Invalid
    // privacy_mapping payload: <problem>".
    void validate_mapping(const json& mapping) const {
        if (const auto problem = hooks_->privacy_mapping_problem ? hooks_->privacy_mapping_problem(mapping)
                                                                 : std::optional<std::string>{})
            throw ApiError(400, fmt::format("Invalid privacy_mapping payload: {}", *problem));
    }

    // Without the hook any selection of directive preset ids is accepted.
    void validate_directives(const std::vector<std::string>& ids) const {
        if (hooks_->validate_directive_selection) hooks_->validate_directive_selection(ids);
    }

    std::vector<std::string> resolve_directives(const std::vector<std::string>& ids,
                                                const std::vector<std::string>& custom) const {
        // Without the hook no directive text reaches the panel or the stored record, custom
        // directives included.
        return hooks_->resolve_directives ? hooks_->resolve_directives(ids, custom) : std::vector<std::string>{};
    }

    void refresh_index_row(std::string_view session_id) const {
        // Runs after a file write has already succeeded, so a failure here is logged and the
        // request still succeeds.
        try {
            open_index().refresh_session(ctx_.store, session_id);
        } catch (const std::exception& e) {
            // The index is a cache: the next list re-syncs it from the files.
            routes_log().warning("Session index refresh failed for {}: {}", session_id, e.what());
        }
    }

    // The context as registered; ctx_.store is the store every handler reads and writes.
    SessionRoutesContext ctx_;
    // Shared and const: either the context's hooks or the defaults built in the constructor.
    std::shared_ptr<const SessionRouteHooks> hooks_;
    // Built over ctx_.store; every write handler appends its entry here.
    AuditLog audit_;
};

// ---- GET /sessions

HttpResponse SessionsApi::list(HttpRequest& request) {
    // A limit of 0 passes the check; values above INT32_MAX are capped before the cast to int
    // below.
    const std::int64_t limit = query_int(request, "limit", 100);
    if (limit < 0) throw ApiError(400, fmt::format("limit must be 0 or more, got {}", limit));
    SessionIndex index = open_index();
    // Only records whose file changed are read; rows of removed or unreadable sessions are pruned.
    index.sync_from_store(ctx_.store);
    // Read once for the request and applied to every row.
    const bool required = mandatsmodus_required();
    json rows = json::array();
    for (const SessionRow& row : index.list_sessions(static_cast<int>(std::min<std::int64_t>(limit, INT32_MAX)))) {
        json item = row.to_json();
        item["mandatsmodus"] = row.mandatsmodus;
        // The same condition under which update refuses with COMPLIANCE_LOCKED: the requirement is
        // on and the row lacks mandatsmodus.
        item["compliance_locked"] = required && !row.mandatsmodus;
        rows.push_back(std::move(item));
    }
    return json_response(rows);
}

// ---- GET /sessions/cost-preview

HttpResponse SessionsApi::cost_preview(HttpRequest& request) {
    // The copy count is not range-checked: it is clamped for the size but echoed as sent. With a
    // four-seat panel, copies_per_provider=9 gives panel_size 4 × 5 = 20 and copies_per_provider 9
    // in the answer.
    const std::int64_t copies = query_int(request, "copies_per_provider", 1);
    const std::int64_t max_rounds = query_int(request, "max_rounds", 6);
    // The estimate grows with the round count; a value outside the runs' range has no meaning.
    if (max_rounds < 1 || max_rounds > 50)
        throw ApiError(400, fmt::format("max_rounds must be between 1 and 50, got {}", max_rounds));
    // config() answers 500 when the configuration cannot be loaded.
    const auto cfg = config();
    const std::int64_t panel_size =
        static_cast<std::int64_t>(cfg->panel.size()) * std::clamp(copies, MIN_COPIES, MAX_COPIES);
    // Without the hook the estimate is null, while the panel size is still reported.
    json estimate = hooks_->estimate_session_cost ? hooks_->estimate_session_cost(panel_size, max_rounds) : json();
    return json_response(json{{"panel_size", panel_size},
                              {"copies_per_provider", copies},
                              {"max_rounds", max_rounds},
                              {"estimate", std::move(estimate)}});
}

// ---- POST /sessions

HttpResponse SessionsApi::create(HttpRequest& request) {
    // Every field is read and type-checked before any check against the configuration, so a value
    // of the wrong kind is refused first.
    const json body = read_json_object(request);
    std::string title = required_text(body, "title");
    std::string topic = required_text(body, "topic");
    std::string goal = required_text(body, "goal");
    std::optional<std::string> constraints = body_text(body, "constraints");
    const std::int64_t copies = checked_copies(body_int(body, "copies_per_provider").value_or(1));
    const auto role_preset_ids = body_text_list(body, "role_preset_ids");
    auto custom_roles = body_text_list(body, "custom_roles");
    const auto directive_preset_ids = body_text_list(body, "directive_preset_ids");
    auto custom_directives = body_text_list(body, "custom_directives");
    const json custom_models = body_object_list(body, "custom_models");
    const bool fast_mode = body_flag(body, "fast_mode");
    const bool deep_reasoning = body_flag(body, "deep_reasoning");
    const bool diversify_roles = body_flag(body, "diversify_roles");
    const bool enable_tools = body_flag(body, "enable_tools");
    const bool mandatsmodus = body_flag(body, "mandatsmodus");
    std::optional<json> mapping;
    if (const auto it = body.find("privacy_mapping"); it != body.end() && !it->is_null()) mapping = *it;

    // Directive selection, the compliance requirement, the mapping's shape and the private texts
    // are all checked before anything is written, so a refused creation leaves no session behind.
    validate_directives(directive_preset_ids);
    const auto cfg = config();
    if (cfg->compliance.mandatsmodus_required && !mandatsmodus) throw ApiError(400, std::string(REQUIRED_ON_CREATE));
    // A mapping sent without mandatsmodus is neither validated nor stored.
    if (mandatsmodus && mapping) validate_mapping(*mapping);
    if (mandatsmodus) {
        PrivateTexts texts{title, topic, goal, constraints, custom_roles, custom_directives};
        // Without a sent mapping the texts are checked against a null table; afterwards title,
        // topic, goal, constraints, roles and directives hold their mapped forms.
        check_private_texts(mapping.value_or(json()), texts);
    }

    // Resolved after the check, so the custom directives taken in are the mapped ones.
    const std::vector<std::string> directive_texts = resolve_directives(directive_preset_ids, custom_directives);
    const PanelChoices choices{custom_models, fast_mode,    deep_reasoning, diversify_roles,
                               role_preset_ids, custom_roles, copies,        directive_texts};
    // Model overrides, fast mode, role overrides, expansion and directives, in prepare_panel's
    // order; a hook may answer 400 here.
    Panel panel = prepare_panel(*cfg, choices, *hooks_);
    SessionManager manager = manager_with(*cfg, std::move(panel));

    // create_session writes the record and its panel snapshot; the choices follow in a second
    // write, and the index row is refreshed only after it.
    const json created = manager.create_session(title, topic, goal, constraints);
    const std::string id = created["id"].get<std::string>();
    ctx_.store.update_session(id, json{{"copies_per_provider", copies},
                                       {"role_preset_ids", to_json_list(role_preset_ids)},
                                       {"custom_roles", to_json_list(custom_roles)},
                                       {"directive_preset_ids", to_json_list(directive_preset_ids)},
                                       {"custom_directives", to_json_list(custom_directives)},
                                       {"directive_texts", to_json_list(directive_texts)},
                                       {"custom_models", custom_models},
                                       {"fast_mode", fast_mode},
                                       {"deep_reasoning", deep_reasoning},
                                       {"diversify_roles", diversify_roles},
                                       {"enable_tools", enable_tools},
                                       {"mandatsmodus", mandatsmodus}});
    // Refreshed after the choices are stored, so the row carries the mandatsmodus flag that list
    // reads.
    refresh_index_row(id);
    // Stored in its full form (reverse table, timestamps) whatever shape the client sent.
    if (mandatsmodus && mapping) ctx_.store.save_privacy_mapping(id, merged_mapping(json(), *mapping));

    // The audit entry holds the texts after mapping and the panel snapshot from the created
    // record.
    audit_.append(id, audit_event::SESSION_CREATED,
                  request_audit_fields(request, json{{"title", title},
                                                     {"topic", topic},
                                                     {"goal", goal},
                                                     {"constraints", constraints ? json(*constraints) : json()},
                                                     {"copies_per_provider", copies},
                                                     {"role_preset_ids", to_json_list(role_preset_ids)},
                                                     {"custom_roles", to_json_list(custom_roles)},
                                                     {"directive_preset_ids", to_json_list(directive_preset_ids)},
                                                     {"custom_directives", to_json_list(custom_directives)},
                                                     {"custom_models", custom_models},
                                                     {"fast_mode", fast_mode},
                                                     {"deep_reasoning", deep_reasoning},
                                                     {"enable_tools", enable_tools},
                                                     {"mandatsmodus", mandatsmodus},
                                                     {"panel_snapshot", created["panel_snapshot"]}}));
    // A second entry records the approval: whether a mapping came, its entity count and the start
    // of the topic after mapping.
    if (mandatsmodus)
        audit_.append(id, audit_event::MANDATSMODUS_APPROVED,
                      request_audit_fields(request, json{{"mapping_present", mapping.has_value()},
                                                         {"mapping_entity_count", mapping_entity_count(mapping.value_or(json()))},
                                                         {"sanitized_topic_preview", std::string(text::utf8_prefix(topic, TOPIC_PREVIEW_CHARS))}}));
    // Reloaded, so the answer holds the fields written by the second update as well as the created
    // record.
    return json_response(ctx_.store.load_session(id));
}

// ---- POST /sessions/{session_id}/duplicate

HttpResponse SessionsApi::duplicate(HttpRequest& request) {
    // An unknown source answers 404 before the body is read.
    const std::string source_id = request.path_param("session_id");
    const json source = load_or_404(source_id);
    const json body = read_json_object(request);

    std::string title;
    // A falsy title falls back to the source's: "Budget" gives "Budget (copy)", and an empty or
    // missing source title gives "Untitled (copy)".
    if (const auto it = body.find("title"); it != body.end() && json_truthy(*it)) {
        if (!it->is_string()) throw ApiError(400, "title must be a string");
        title = it->get<std::string>();
    } else {
        const std::string source_title = text_field(source, "title");
        title = (source_title.empty() ? std::string("Untitled") : source_title) + " (copy)";
    }
    const auto copies_in_body = body_int(body, "copies_per_provider");
    // A copy count sent in the body is range-checked; otherwise the source's stored count is
    // taken.
    const std::int64_t copies = copies_in_body ? checked_copies(*copies_in_body) : stored_copies(source);
    // The three flags in the body override the source's stored flags; each one left out keeps the
    // source's value.
    const bool fast_mode = body_flag(body, "fast_mode", stored_flag(source, "fast_mode"));
    const bool deep_reasoning = body_flag(body, "deep_reasoning", stored_flag(source, "deep_reasoning"));
    const bool diversify_roles = body_flag(body, "diversify_roles", stored_flag(source, "diversify_roles"));
    // Roles, directive ids, custom directives and model overrides always come from the source; the
    // body cannot change them.
    const auto role_preset_ids = stored_text_list(source, "role_preset_ids");
    const auto custom_roles = stored_text_list(source, "custom_roles");
    const auto directive_preset_ids = stored_text_list(source, "directive_preset_ids");
    const auto custom_directives = stored_text_list(source, "custom_directives");
    // The stored resolved texts, not resolved anew: the copy debates under the same directives.
    const auto directive_texts = stored_text_list(source, "directive_texts");
    // The source's per-seat model overrides, passed again through the model override hook when the
    // panel is prepared.
    const json custom_models = stored_object_list(source, "custom_models");

    const auto cfg = config();
    const PanelChoices choices{custom_models, fast_mode,    deep_reasoning, diversify_roles,
                               role_preset_ids, custom_roles, copies,        directive_texts};
    // The panel is rebuilt from the configuration in force now, with the source's choices.
    SessionManager manager = manager_with(*cfg, prepare_panel(*cfg, choices, *hooks_));
    const auto constraints_it = source.find("constraints");
    // Copied only when stored as a string; null or any other kind gives a copy without
    // constraints.
    const std::optional<std::string> constraints =
        constraints_it != source.end() && constraints_it->is_string() ? std::optional(constraints_it->get<std::string>())
                                                                      : std::nullopt;
    // Topic and goal are taken as stored, with no Mandatsmodus check; mandatsmodus, enable_tools
    // and the privacy mapping are not among the fields written to the copy below.
    const json created =
        manager.create_session(title, text_field(source, "topic"), text_field(source, "goal"), constraints);
    const std::string id = created["id"].get<std::string>();
    // duplicated_from links the copy to its source record.
    ctx_.store.update_session(id, json{{"copies_per_provider", copies},
                                       {"fast_mode", fast_mode},
                                       {"deep_reasoning", deep_reasoning},
                                       {"diversify_roles", diversify_roles},
                                       {"role_preset_ids", to_json_list(role_preset_ids)},
                                       {"custom_roles", to_json_list(custom_roles)},
                                       {"directive_preset_ids", to_json_list(directive_preset_ids)},
                                       {"custom_directives", to_json_list(custom_directives)},
                                       {"directive_texts", to_json_list(directive_texts)},
                                       {"custom_models", custom_models},
                                       {"duplicated_from", source_id}});
    refresh_index_row(id);
    // Documents are copied after the record and its index row exist; a failure is only logged and
    // the duplicate is still answered with its record.
    try {
        if (hooks_->copy_documents) hooks_->copy_documents(ctx_.store, source_id, id);
    } catch (const std::exception& e) {
        routes_log().warning("Failed to copy documents during duplicate: {}", e.what());
    }
    return json_response(ctx_.store.load_session(id));
}

// ---- GET /sessions/{session_id}

HttpResponse SessionsApi::get(HttpRequest& request) {
    // A record that is missing or cannot be read answers 404.
    return json_response(load_or_404(request.path_param("session_id")));
}

// ---- GET /sessions/{session_id}/delete-preview

struct FolderCounts {
    // Counts for the delete preview, all read from the session folder rather than the index.
    std::int64_t phase1_positions = 0;
    std::int64_t round_messages = 0;
    std::int64_t streams = 0;
    std::int64_t documents = 0;
    std::int64_t total_bytes = 0;
};

// Counts regular files directly in one folder whose name ends with the suffix; a missing or
// unreadable folder gives 0, and an iteration error stops with the count reached so far.
std::int64_t count_files(const fs::path& dir, std::string_view suffix) {
    std::int64_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && it->path().filename().string().ends_with(suffix)) ++n;
    }
    return n;
}

// The direct subfolders of a folder; a missing folder gives an empty list.
std::vector<fs::path> subfolders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) out.push_back(it->path());
    }
    return out;
}

FolderCounts count_session_folder(const fs::path& session_dir) {
    FolderCounts counts;
    counts.phase1_positions = count_files(session_dir / "phase1", ".json");
    const auto streams = subfolders(session_dir / "streams");
    counts.streams = static_cast<std::int64_t>(streams.size());
    for (const fs::path& stream : streams)
        for (const fs::path& round : subfolders(stream / "rounds")) counts.round_messages += count_files(round, ".json");
    counts.documents = count_files(session_dir / "documents", ".chunks.json");
    std::error_code ec;
    // total_bytes walks the whole session folder; a file whose size cannot be read is left out of
    // the sum.
    for (fs::recursive_directory_iterator it(session_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            const auto size = it->file_size(size_ec);
            if (!size_ec) counts.total_bytes += static_cast<std::int64_t>(size);
        }
    }
    return counts;
}

// The text a delete must be confirmed with: the short id, or the session id when there is none.
std::string confirm_token(const json& record, std::string_view session_id) {
    // An empty or missing short_id falls back to the session id, so every session has a token.
    std::string short_id = text_field(record, "short_id");
    return short_id.empty() ? std::string(session_id) : short_id;
}

HttpResponse SessionsApi::delete_preview(HttpRequest& request) {
    const std::string id = request.path_param("session_id");
    const json record = load_or_404(id);
    // Read from the disk on every call, so the numbers show what a delete would remove now.
    const FolderCounts counts = count_session_folder(ctx_.store.session_dir(id));
    // A key missing from the record is answered as null.
    const auto value = [&](std::string_view key) {
        const auto it = record.find(key);
        return it == record.end() ? json() : *it;
    };
    return json_response(json{{"id", id},
                              {"short_id", value("short_id")},
                              {"title", value("title")},
                              {"status", value("status")},
                              {"phase1_positions", counts.phase1_positions},
                              {"round_messages", counts.round_messages},
                              {"streams", counts.streams},
                              {"documents", counts.documents},
                              {"total_bytes", counts.total_bytes},
                              {"confirm_token", confirm_token(record, id)}});
}

// ---- DELETE /sessions/{session_id}

HttpResponse SessionsApi::remove(HttpRequest& request) {
    const std::string id = request.path_param("session_id");
    // Checked first, so an unknown id answers 404 before the stream probe or the confirm check.
    if (!ctx_.store.session_exists(id)) throw session_not_found(id);
    // Without a probe no running stream is looked for; with one, the first running stream refuses
    // the delete with 409.
    if (ctx_.is_stream_running) {
        for (const std::string& stream : ctx_.store.list_stream_ids(id))
            if (ctx_.is_stream_running(id, stream))
                throw ApiError(409, fmt::format("Session {} has a running stream ({}). Stop it before deleting.", id,
                                                 stream));
    }
    const json record = load_or_404(id);
    const std::string expected = confirm_token(record, id);
    // With short_id "S-12" the request must carry ?confirm=S-12; a missing parameter compares ""
    // with the token and answers 422.
    if (request.query_param("confirm").value_or("") != expected)
        throw ApiError(422, fmt::format("Delete confirm mismatch. The client must pass ?confirm='{}' (the session's "
                                         "short_id) to authorise the wipe. This prevents accidental curl / "
                                         "misrouted-UI deletes.",
                                         expected));
    // The record read above supplies the title, short id and status for the audit entry, since
    // delete_session removes them.
    const auto value = [&](std::string_view key) {
        const auto it = record.find(key);
        return it == record.end() ? json() : *it;
    };
    audit_.append(id, audit_event::SESSION_DELETED,
                  request_audit_fields(request, json{{"title", value("title")},
                                                     {"short_id", value("short_id")},
                                                     {"status_at_delete", value("status")}}));
    // The files go first; the index row follows in its own step.
    ctx_.store.delete_session(id);
    try {
        // An index failure is logged and the delete still answers 204.
        open_index().delete_session(id);
    } catch (const std::exception& e) {
        routes_log().warning("SessionIndex.delete failed for {}: {}", id, e.what());
    }
    return empty_response(204);
}

// ---- PUT /sessions/{session_id}

awaitable<HttpResponse> SessionsApi::update(HttpRequest& request) {
    const std::string id = request.path_param("session_id");
    const json record = load_or_404(id);
    const json body = read_json_object(request);

    // The compliance lock is checked before the status, so a locked session is refused even while
    // it runs.
    const bool required = mandatsmodus_required();
    const bool was_mandatsmodus = stored_flag(record, "mandatsmodus");
    if (required && !was_mandatsmodus) throw ApiError(400, std::string(COMPLIANCE_LOCKED));
    const std::string status = text_field(record, "status");
    // Only the five statuses in EDITABLE_STATUSES allow an edit; any other, including an empty
    // status, answers 400.
    if (std::find(EDITABLE_STATUSES.begin(), EDITABLE_STATUSES.end(), status) == EDITABLE_STATUSES.end())
        throw ApiError(400, fmt::format("Cannot edit session in status '{}'. Stop it first, then edit.", status));

    // Each editable key: the body's value when present, else the stored one.
    const auto has = [&](std::string_view key) { return body.contains(key); };
    const auto text_value = [&](std::string_view key) -> json {
        // A key missing from the body keeps its stored value as it is, null or other kinds
        // included.
        if (!has(key)) return record.contains(key) ? record[std::string(key)] : json();
        const json& v = body[std::string(key)];
        if (!v.is_string()) throw ApiError(400, fmt::format("{} must be a string", key));
        return v;
    };
    const auto list_value = [&](std::string_view key) {
        // A list sent in the body replaces the stored one completely, so an empty list clears it.
        return has(key) ? body_text_list(body, key) : stored_text_list(record, key);
    };
    // A flag missing from the body keeps its stored value.
    const auto flag_value = [&](std::string_view key) { return body_flag(body, key, stored_flag(record, key)); };

    json constraints = record.contains("constraints") ? record["constraints"] : json();
    if (has("constraints")) {
        const auto sent = body_text(body, "constraints");  // an explicit null clears it
        constraints = sent ? json(*sent) : json();
    }
    json title = text_value("title");
    json topic = text_value("topic");
    json goal = text_value("goal");
    const auto copies_in_body = body_int(body, "copies_per_provider");
    // Copies from the body are range-checked; otherwise the stored count is kept.
    const std::int64_t copies = copies_in_body ? checked_copies(*copies_in_body) : stored_copies(record);
    const auto role_preset_ids = list_value("role_preset_ids");
    auto custom_roles = list_value("custom_roles");
    const auto directive_preset_ids = list_value("directive_preset_ids");
    auto custom_directives = list_value("custom_directives");
    const json custom_models =
        has("custom_models") ? body_object_list(body, "custom_models") : stored_object_list(record, "custom_models");
    const bool fast_mode = flag_value("fast_mode");
    const bool deep_reasoning = flag_value("deep_reasoning");
    const bool diversify_roles = flag_value("diversify_roles");
    const bool enable_tools = flag_value("enable_tools");
    // Sending mandatsmodus=false turns it off unless the requirement refuses that at the check
    // below.
    const bool mandatsmodus = flag_value("mandatsmodus");
    std::optional<json> mapping;
    if (const auto it = body.find("privacy_mapping"); it != body.end() && !it->is_null()) mapping = *it;

    // Directive ids are checked only when sent; stored ids are reused without a new check.
    if (has("directive_preset_ids")) validate_directives(directive_preset_ids);
    if (required && !mandatsmodus) throw ApiError(400, std::string(REQUIRED_ON_EDIT));
    if (mandatsmodus && mapping) validate_mapping(*mapping);

    // Mandatsmodus: a sent table joins the stored one (never replaces it: 409 on a contradiction),
    // and the texts are checked against the result before anything is written.
    json session_mapping;
    if (mandatsmodus) {
        // The stored table is the base, so entries from earlier saves stay; the helper answers 500
        // when it cannot be read.
        session_mapping = stored_mapping_or_500(ctx_.store, id);
        if (mapping) session_mapping = merged_mapping(session_mapping, *mapping);
        // A title, topic or goal that is not a string is checked as empty text and then left
        // unchanged in the record.
        std::string title_text = title.is_string() ? title.get<std::string>() : std::string();
        std::string topic_text = topic.is_string() ? topic.get<std::string>() : std::string();
        std::string goal_text = goal.is_string() ? goal.get<std::string>() : std::string();
        std::optional<std::string> constraints_text;
        if (constraints.is_string()) constraints_text = constraints.get<std::string>();
        check_private_texts(session_mapping, PrivateTexts{title_text, topic_text, goal_text, constraints_text,
                                                          custom_roles, custom_directives});
        if (title.is_string()) title = title_text;
        if (topic.is_string()) topic = topic_text;
        if (goal.is_string()) goal = goal_text;
        if (constraints_text) constraints = *constraints_text;
    }

    // Loaded only after every check, so a request refused earlier never needs the configuration.
    const auto cfg = config();
    const std::vector<std::string> directive_texts = resolve_directives(directive_preset_ids, custom_directives);
    const PanelChoices choices{custom_models, fast_mode,    deep_reasoning, diversify_roles,
                               role_preset_ids, custom_roles, copies,        directive_texts};
    // The panel snapshot is rebuilt on every edit, whether or not a panel choice changed.
    const json panel = panel_to_json(prepare_panel(*cfg, choices, *hooks_));

    // The fifteen keys of EDITABLE_FIELDS, compared with the stored record for the audit diff.
    const json edited = {{"title", title},
                         {"topic", topic},
                         {"goal", goal},
                         {"constraints", constraints},
                         {"copies_per_provider", copies},
                         {"role_preset_ids", to_json_list(role_preset_ids)},
                         {"custom_roles", to_json_list(custom_roles)},
                         {"directive_preset_ids", to_json_list(directive_preset_ids)},
                         {"custom_directives", to_json_list(custom_directives)},
                         {"custom_models", custom_models},
                         {"fast_mode", fast_mode},
                         {"deep_reasoning", deep_reasoning},
                         {"diversify_roles", diversify_roles},
                         {"enable_tools", enable_tools},
                         {"mandatsmodus", mandatsmodus}};
    // The derived values (directive texts, panel snapshot, panel size) are written but kept out of
    // the diff.
    json updates = edited;
    updates["directive_texts"] = to_json_list(directive_texts);
    updates["panel_snapshot"] = panel;
    // The seat count of the prepared panel, after expansion.
    updates["panel_size"] = panel.size();
    // Switching Mandatsmodus on leaves clear text in the documents until they are re-pseudonymised;
    // runs stay refused until that has succeeded (a failed attempt is retried by the next save).
    const bool resanitize = mandatsmodus && (!was_mandatsmodus || stored_flag(record, "privacy_pending"));
    // privacy_pending is stored in the same write as the new flag, before re-pseudonymisation
    // starts; if the hook throws, it stays true and the next save with Mandatsmodus tries again.
    if (resanitize) updates["privacy_pending"] = true;
    // The merged table is stored before the record, so the placeholders in the stored texts are
    // always in the stored table.
    if (mandatsmodus) ctx_.store.save_privacy_mapping(id, session_mapping);
    ctx_.store.update_session(id, updates);
    refresh_index_row(id);

    // The keys of the diff become changed_fields; the diff itself and the new panel snapshot go
    // into the same entry.
    const json diff = AuditLog::diff_fields(record, edited, field_names());
    json changed = json::array();
    for (auto it = diff.begin(); it != diff.end(); ++it) changed.push_back(it.key());
    audit_.append(id, audit_event::SESSION_UPDATED,
                  request_audit_fields(request, json{{"changed_fields", std::move(changed)},
                                                     {"diff", diff},
                                                     {"new_panel_snapshot", panel}}));
    // The approval entry is written only when Mandatsmodus goes from off to on.
    if (!was_mandatsmodus && mandatsmodus)
        audit_.append(id, audit_event::MANDATSMODUS_APPROVED,
                      request_audit_fields(request, json{{"mapping_present", mapping.has_value()},
                                                         {"mapping_entity_count", mapping_entity_count(mapping.value_or(json()))},
                                                         {"via", "update"}}));

    json resanitized = json::array();
    if (resanitize) {
        // Without the hook no document is touched and privacy_pending is still cleared.
        if (hooks_->resanitize_documents) resanitized = co_await hooks_->resanitize_documents(ctx_.store, id);
        ctx_.store.update_session(id, json{{"privacy_pending", false}});
    }
    json answer = ctx_.store.load_session(id);
    // resanitized_docs is added only when the hook returned a non-empty list.
    if (resanitized.is_array() && !resanitized.empty()) answer["resanitized_docs"] = resanitized;
    co_return json_response(answer);
}

using Method = HttpResponse (SessionsApi::*)(HttpRequest&);
using AsyncMethod = awaitable<HttpResponse> (SessionsApi::*)(HttpRequest&);

// Runs a synchronous method inside a coroutine so both kinds of method fit HttpHandler; the shared
// pointer is taken by value and kept in the coroutine frame while the method runs.
awaitable<HttpResponse> run_method(std::shared_ptr<SessionsApi> api, Method method, HttpRequest& request) {
    co_return ((*api).*method)(request);
}

// Chosen by overload resolution for the methods that return HttpResponse at once.
HttpHandler handler(const std::shared_ptr<SessionsApi>& api, Method method) {
    return [api, method](HttpRequest& request) { return run_method(api, method, request); };
}

// For update, whose awaitable is handed back to the router as it is.
HttpHandler handler(const std::shared_ptr<SessionsApi>& api, AsyncMethod method) {
    return [api, method](HttpRequest& request) { return ((*api).*method)(request); };
}

}  // namespace

// Runs over a default SessionIndex, not the context's index path, and returns what
// backfill_short_ids returns.
int backfill_session_numbers(const Persistence& store) {
    SessionIndex index;
    return backfill_short_ids(store, index);
}

void register_sessions_routes(Router& router, SessionRoutesContext context) {
    // Taken out before the context moves into the instance; the search route is registered only
    // when a handler was given.
    HttpHandler search = std::move(context.search);
    const auto api = std::make_shared<SessionsApi>(std::move(context));
    // The literal paths under /sessions are registered before the {session_id} patterns.
    router.get("/sessions", handler(api, &SessionsApi::list));
    router.get("/sessions/cost-preview", handler(api, &SessionsApi::cost_preview));
    if (search) router.get("/sessions/search", std::move(search));
    router.post("/sessions", handler(api, &SessionsApi::create));
    router.post("/sessions/{session_id}/duplicate", handler(api, &SessionsApi::duplicate));
    router.get("/sessions/{session_id}", handler(api, &SessionsApi::get));
    router.get("/sessions/{session_id}/delete-preview", handler(api, &SessionsApi::delete_preview));
    router.del("/sessions/{session_id}", handler(api, &SessionsApi::remove));
    router.put("/sessions/{session_id}", handler(api, &SessionsApi::update));
}

}  // namespace qv

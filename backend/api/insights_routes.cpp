// The personality and reframe routes. In a privacy-mode session the reader's question is
// pseudonymised like an interrupt before it reaches any prompt, and both model calls run with the
// session's clause and outbound gate.
#include "backend/api/insights_routes.hpp"

#include <fmt/format.h>

#include "backend/api/privacy_hooks.hpp"
#include "backend/api/route_support.hpp"
#include "backend/insights/personality.hpp"
#include "backend/privacy/outbound_gate.hpp"
#include "backend/reframe/reframer.hpp"
#include "backend/server/router.hpp"
#include "backend/settings/config_store.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

// Function-local static: built on first use, then shared by every call.
const LogChannel& log() {
    static const LogChannel channel("api.insights");
    return channel;
}

// Only shown in the 422 message. It must name the same styles that parse_reframe_style accepts.
constexpr std::string_view STYLES_TEXT = "['bullets', 'custom', 'explain_jargon', 'simple', 'translate']";

// A body value as text: nothing when absent or null, other JSON as its compact text.
std::optional<std::string> text_value(const json& body, std::string_view key) {
    // Examples: a number 3 becomes "3", and an object becomes its compact JSON. A non-string style
    // is therefore still checked as text rather than rejected for its type.
    const auto it = body.find(std::string(key));
    if (it == body.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : dump_compact(*it);
}

// Any exception from loading the configuration becomes a 500 that carries the cause. The
// personalities path does not use this; it loads the configuration inside
// analyse_stream_personalities.
std::shared_ptr<const AppConfig> config_or_500(const std::optional<std::filesystem::path>& data_dir) {
    try {
        return get_effective_config(data_dir);
    } catch (const std::exception& e) {
        throw ApiError(500, fmt::format("The configuration cannot be loaded: {}", e.what()));
    }
}

class InsightsApi {
public:
    explicit InsightsApi(InsightsRoutesContext context) : ctx_(std::move(context)) {}

    // Follows the same pattern as the executive report: a cached profile comes first; ?refresh
    // forces a new analysis, which requires status "concluded" and overwrites the cache.
    awaitable<HttpResponse> personalities(HttpRequest& request) {
        const std::string sid = request.path_param("session_id");
        const json session = load_session_or_404(ctx_.store, sid);
        const std::string stream = query_stream_id(request);
        if (!query_flag(request, "refresh")) {
            if (auto cached = ctx_.store.load_personality_profile(sid, stream)) co_return json_response(*cached);
        }
        const std::string status = session.value("status", std::string());
        if (status != "concluded")
            throw ApiError(400, fmt::format("Personality analysis is only available after the session concludes — "
                                            "current status is '{}'.",
                                            status));
        json profile;
        // Made outside the try block: GCC 12 destroys the argument temporaries of a call awaited inside
        // one twice.
        auto analysis = analyse_stream_personalities(ctx_.store, ctx_.config_data_dir, sid, stream);
        try {
            // Only PersonalityAnalysisError becomes a 400. Store errors and configuration errors
            // propagate.
            profile = co_await std::move(analysis);
        } catch (const PersonalityAnalysisError& e) {
            throw ApiError(400, e.what());
        }
        ctx_.store.save_personality_profile(sid, stream, profile);
        co_return json_response(profile);
    }

    // Validation runs before any model or privacy call, in this order: JSON body, session (404),
    // style, language, language required for translate, and user_prompt required for custom (all
    // 422). Then the stored result (404), pseudonymisation, and the reframer.
    awaitable<HttpResponse> reframe(HttpRequest& request) {
        const std::string sid = request.path_param("session_id");
        const std::string stream = request.path_param("stream_id");
        const json body = read_json_object(request);
        const json session = load_session_or_404(ctx_.store, sid);

        // A missing or null style becomes "", which parse_reframe_style rejects with 422.
        const std::string style(text::trim(text_value(body, "style").value_or("")));
        if (!parse_reframe_style(style))
            throw ApiError(422, fmt::format("style must be one of {}; got '{}'", STYLES_TEXT, style));
        std::optional<std::string> language = text_value(body, "target_language");
        if (language) {
            // Trimmed and lower-cased, so " EN " is accepted as "en". A null target_language
            // counts as absent.
            language = text::lower(text::trim(*language));
            if (*language != "de" && *language != "en")
                throw ApiError(422, fmt::format("target_language must be one of ['de', 'en']; got '{}'", *language));
        }
        if (style == "translate" && !language)
            throw ApiError(422, "target_language is required when style == 'translate'");
        std::optional<std::string> question;
        // user_prompt is read only for custom. For every other style it is ignored, and question
        // stays empty.
        if (style == "custom") {
            const auto raw = body.find("user_prompt");
            if (raw == body.end() || !raw->is_string() || text::trim(raw->get<std::string>()).empty())
                throw ApiError(422, "user_prompt is required when style == 'custom'");
            question = std::string(text::trim(raw->get<std::string>()));
            // Counted in code points, not bytes. 2000 characters such as "ä" take 4000 bytes and
            // still pass.
            const std::size_t chars = text::utf8_length(*question);
            if (chars > MAX_REFRAME_QUESTION_CHARS)
                throw ApiError(422, fmt::format("user_prompt is {} chars; max is {}. Ask a single question; for pasted "
                                                "documents, attach them via the Docs panel so they join the full "
                                                "retrieval pipeline.",
                                                chars, MAX_REFRAME_QUESTION_CHARS));
        }

        std::optional<json> result;
        try {
            // An unreadable result is logged and treated as missing, so the caller gets 404 rather
            // than 500.
            result = ctx_.store.load_result(sid, stream);
        } catch (const std::exception& e) {
            log().warning("Result of {}/{} unreadable: {}", sid, stream, e.what());
        }
        if (!result)
            throw ApiError(404, "Result not available yet — the session must have concluded (Phase 5 complete) before "
                                "it can be reframed.");
        // Uses result["output"] when that is an object; otherwise the whole stored result is the
        // synthesis.
        const json synthesis = result->is_object() && result->contains("output") && (*result)["output"].is_object()
                                   ? (*result)["output"]
                                   : *result;

        // The question is user text like an interrupt: in privacy mode only its pseudonymised form
        // may reach a prompt. Without a key to send it with, it is not pseudonymised (and the table
        // not grown) for nothing.
        const auto flag = session.find("mandatsmodus");
        // Only a custom question in a session whose flag is boolean true is pseudonymised. Other
        // styles carry no user text.
        if (question && flag != session.end() && flag->is_boolean() && flag->get<bool>()) {
            const std::optional<std::string> key = co_await get_key_async("anthropic");
            if (!key || key->empty()) throw ApiError(502, std::string(NO_ANTHROPIC_KEY));
            // The pseudonymised form replaces the original question, so the original text is not
            // used after this point.
            question = co_await pseudonymise_session_text(ctx_.store, sid, std::move(*question));
        }

        const auto config = config_or_500(ctx_.config_data_dir);
        ReframeCallResult outcome;
        auto rewording = reframe_result(ReframeRequest{.result = synthesis,
                                                       .style = style,
                                                       .target_language = language,
                                                       .user_question = question,
                                                       .moderator = config->moderator,
                                                       .store = ctx_.store,
                                                       .session_id = sid});
        try {
            // ReframeError becomes a 502 and the outbound gate's leak error becomes a 409.
            // Anything else propagates.
            outcome = co_await std::move(rewording);
        } catch (const ReframeError& e) {
            throw ApiError(502, e.what());
        } catch (const privacy::MandatsmodusLeakError& e) {
            // The gate's own message: labels and counts, never the matched text.
            throw ApiError(409, e.what());
        }
        // target_language is JSON null when the reframer reports none.
        co_return json_response(json{{"text", outcome.text},
                                     {"style", to_string(outcome.style)},
                                     {"target_language", outcome.target_language ? json(*outcome.target_language)
                                                                                 : json(nullptr)},
                                     {"model_name", outcome.model_name}});
    }

private:
    InsightsRoutesContext ctx_;
};

}  // namespace

// Every argument is taken by value, so the coroutine frame owns them across suspensions. The judge
// model comes from the moderator setting, and embed is left empty.
awaitable<json> analyse_stream_personalities(Persistence store, std::optional<std::filesystem::path> config_data_dir,
                                             std::string session_id, std::string stream_id) {
    const auto config = get_effective_config(config_data_dir);
    PersonalityOptions options{.judge_model = config->moderator.model, .embeddings = config->embeddings, .embed = {}};
    co_return co_await analyse_personalities(std::move(store), std::move(session_id), std::move(stream_id),
                                             std::move(options));
}

void register_insights_routes(Router& router, InsightsRoutesContext context) {
    // One InsightsApi is shared by both routes and lives as long as the router keeps either
    // handler.
    auto api = std::make_shared<InsightsApi>(std::move(context));
    router.get("/sessions/{session_id}/insights/personalities",
               [api](HttpRequest& request) { return api->personalities(request); });
    router.post("/sessions/{session_id}/streams/{stream_id}/reframe",
                [api](HttpRequest& request) { return api->reframe(request); });
}

}  // namespace qv

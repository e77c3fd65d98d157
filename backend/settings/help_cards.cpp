// The texts of the nine help cards.
#include "backend/settings/help_cards.hpp"

#include <array>

namespace qv {

namespace {

// The troubleshooting lines of the first card, in display order; cards hold only a span over such
// an array, so it must live for the whole program, as constexpr namespace-scope storage does.
constexpr std::array<std::string_view, 3> ANTHROPIC_TROUBLE{
    "401: key invalid or revoked — regenerate in the console",
    "403: key lacks model access — check your organisation's model permissions",
    "429: rate-limited — the system backs off automatically; repeated hits mean you should upgrade your tier",
};
// Three lines like the array above; the span a card takes from an array carries its count, so
// cards can hold two or three lines with no terminator.
constexpr std::array<std::string_view, 3> OPENAI_TROUBLE{
    "401: invalid or missing key",
    "403: organisation mismatch — make sure the key belongs to the project with GPT-5 access",
    "429: rate-limited — automatic backoff",
};
constexpr std::array<std::string_view, 3> GOOGLE_TROUBLE{
    "401/403: key invalid — regenerate in AI Studio",
    "429: rate-limited — upgrade to paid billing if this happens often",
    "Model not available in region: check Google AI Studio availability",
};
constexpr std::array<std::string_view, 3> MISTRAL_TROUBLE{
    "401/403: key invalid — regenerate in the Mistral console",
    "429: rate-limited — upgrade to pay-as-you-go",
    "EU residency: inference runs in the EU; see Mistral's DPA for details",
};
// Only two lines here; the card's span adapts to the shorter array without padding.
constexpr std::array<std::string_view, 2> VOYAGE_TROUBLE{
    "401: invalid key — regenerate in the dashboard",
    "Embedding dimension mismatch: this app expects voyage-3-large (2048 dim)",
};
constexpr std::array<std::string_view, 2> TAVILY_TROUBLE{
    "401: invalid key — regenerate in the dashboard",
    "Quota exceeded: upgrade or wait for monthly reset",
};
constexpr std::array<std::string_view, 2> BRAVE_TROUBLE{
    "401: invalid key",
    "If both Tavily and Brave fail, the models simply proceed without web search",
};
// Lines for the token card; the card after it, for the user key, has its own array, so each card
// shows its own troubleshooting list.
constexpr std::array<std::string_view, 2> PUSHOVER_TOKEN_TROUBLE{
    "If you don't want notifications, leave both Pushover fields empty",
    "The notification includes a link to the session — requires your Mac and phone on the same network",
};
// Two lines; the key example inside the first text is shown to users as written.
constexpr std::array<std::string_view, 2> PUSHOVER_USER_TROUBLE{
    "User keys look like 'uQiRzpo4DXghDmr9QzzfQu27cmVRsG': 30 lower-case letters and digits",
    "If notifications don't arrive: check the Pushover app has 'Quorvane' enabled",
};

// In all_help order: mandatory cards first, then by slot id.
const std::array<ProviderHelp, 9> CARDS{{
    {"anthropic", "Anthropic (Claude)", true,
     "Access to Anthropic's Claude models. Claude Opus 4.6 is the default Strategist on the panel, Claude Sonnet "
     "4.6 the default moderator and Claude Haiku 4.5 writes the short one-line summaries.",
     "https://console.anthropic.com/settings/keys",
     "A session costs roughly US$0.50 to 3 on Anthropic, depending on length; the defaults put outcome quality "
     "before cost.",
     "Tier-based limits on requests and tokens per minute; the system backs off on 429 answers.",
     "https://status.anthropic.com", ANTHROPIC_TROUBLE},
    {"google", "Google AI Studio (Gemini)", true,
     "Access to Google's Gemini models. Gemini 2.5 Pro is the default Synthesist, the cross-disciplinary bridge "
     "between the other voices.",
     "https://aistudio.google.com/app/apikey", "Roughly US$0.30 to 1.50 per session.",
     "The free tier has low request limits; enabling paid billing lifts them.", "https://status.cloud.google.com",
     GOOGLE_TROUBLE},
    {"openai", "OpenAI (GPT)", true,
     "Access to OpenAI's GPT models. GPT-5 is the default Empiricist, the evidence-first voice of the panel.",
     "https://platform.openai.com/api-keys", "Roughly US$0.50 to 2 per session.",
     "Per-minute request and token limits; the system backs off automatically.", "https://status.openai.com",
     OPENAI_TROUBLE},
    {"tavily", "Tavily (web search)", true,
     "The web search tool the panel models call on their own during a debate; results come back ready to cite.",
     "https://app.tavily.com/home", "The free tier covers moderate use.",
     "Tavily free tier: 1000 queries per month. The system limits each turn to 3 queries by default "
     "(configurable).",
     "https://status.tavily.com", TAVILY_TROUBLE},
    {"voyage", "Voyage AI (embeddings)", true,
     "Embeddings for consensus scoring: how close the panel's positions are. Their quality drives the convergence "
     "signal that decides when a debate has reached agreement.",
     "https://dashboard.voyageai.com/api-keys", "Pennies per session; voyage-3-large is used.",
     "A generous free tier; limits rarely matter for debates.", "https://status.voyageai.com", VOYAGE_TROUBLE},
    {"brave", "Brave Search (optional fallback)", false,
     "An optional fallback search, used when Tavily is unavailable or out of quota. You can skip it during "
     "onboarding.",
     "https://api-dashboard.search.brave.com/app/keys", "The free tier is enough for a fallback.",
     "Free tier: 2000 queries per month.", "https://status.brave.com", BRAVE_TROUBLE},
    {"mistral", "Mistral AI (Mistral Large)", false,
     "EU-hosted inference for the fourth seat, the Contrarian, who steelmans minority positions and flags EU/DACH "
     "legal framing. Optional: without a key the panel has three members; adding one expands it to four.",
     "https://console.mistral.ai/api-keys",
     "About US$2 per million input and US$6 per million output tokens; a four-member session costs about 25 to "
     "35 % more than a three-member one.",
     "The free tier is throttled hard; pay-as-you-go lifts the limits.", "https://status.mistral.ai",
     MISTRAL_TROUBLE},
    {"pushover_token", "Pushover — App Token", false,
     "Push notifications to your phone when a session concludes or fails. This is the application token; both "
     "the token and your user key are needed.",
     "https://pushover.net/apps/build — create an application and copy its API token.",
     "Pushover is a one-time purchase per platform.", "7,500 messages per month per application.", "",
     PUSHOVER_TOKEN_TROUBLE},
    {"pushover_user", "Pushover — User Key", false,
     "Your user or group key from the Pushover dashboard: it tells Pushover where to deliver the notifications.",
     "https://pushover.net — the user key is shown on the main page after you log in.", "No extra cost.",
     "Same as pushover_token.", "", PUSHOVER_USER_TROUBLE},
}};

}  // namespace

// Each field is copied into a JSON object; an empty status_page stays an empty string, not null,
// so clients must test for empty text.
json provider_help_json(const ProviderHelp& card) {
    json lines = json::array();
    // The span is copied line by line into a JSON array, keeping the order; an empty span gives an
    // empty array.
    for (auto line : card.troubleshooting) lines.push_back(line);
    return json{{"provider", card.provider},
                {"display_name", card.display_name},
                {"mandatory", card.mandatory},
                {"what_is_this", card.what_is_this},
                {"where_to_get_it", card.where_to_get_it},
                {"cost_note", card.cost_note},
                {"rate_limits", card.rate_limits},
                {"status_page", card.status_page},
                {"troubleshooting", std::move(lines)}};
}

// A linear scan over the cards; the slot must match a provider id exactly, including case, and the
// first match wins.
const ProviderHelp* get_help(std::string_view slot) {
    for (const auto& card : CARDS)
        if (card.provider == slot) return &card;
    // An unknown slot, including the empty string, gives nullptr, which the caller must check
    // before using the result.
    return nullptr;
}

// A view of the whole static array in CARDS order; nothing is copied and the view never dangles.
std::span<const ProviderHelp> all_help() { return CARDS; }

}  // namespace qv

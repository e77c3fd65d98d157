// The configuration pipeline: shipped defaults, override merge, validation messages, corrupt files,
// the optional Mistral seat, the cache, onboarding and the legacy-English migration.
#include <gtest/gtest.h>

#include "backend/settings/config_store.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/settings/yaml_text.hpp"
#include "backend/util/json.hpp"
#include "tests/settings/support.hpp"

namespace qv {
namespace {

using test::read_file;
using test::write_file;

// Fixture over the shared settings fixture that adds helpers for writing the override file and
// reading seat names, plus a saved three-seat panel without a Mistral seat.
class ConfigTest : public test::SettingsTest {
protected:
    // Overwrites the override file at user_settings_path() with the given YAML; the loops below
    // call it once per case, so each case replaces the previous text instead of adding to it.
    void write_user(const std::string& yaml) { write_file(user_settings_path(), yaml); }

    // Collects seat names in panel order, so one assertion checks both which seats exist and their
    // order.
    std::vector<std::string> seat_names(const AppConfig& c) {
        std::vector<std::string> out;
        for (const auto& s : c.panel) out.push_back(s.name);
        return out;
    }

    // A three-seat panel without Mistral, as releases before the fourth seat saved it.
    static constexpr const char* THREE_SEATS =
        "panel:\n"
        "  - {name: Strategist, provider: anthropic, model: claude-opus-4-6, role: r1}\n"
        "  - {name: Empiricist, provider: openai, model: gpt-5, role: r2}\n"
        "  - {name: Synthesist, provider: google, model: gemini-2.5-pro, role: r3}\n";
};

// With no override written, onboarding is still pending and the effective config is the shipped
// defaults alone: four seats with the Mistral seat last, and German role texts that each carry a
// display name.
TEST_F(ConfigTest, ShippedDefaultsValidateAndCarryTheRequiredSeats) {
    EXPECT_TRUE(onboarding_needed());
    AppConfig c = compute_effective_config();
    EXPECT_EQ(seat_names(c), (std::vector<std::string>{"Strategist", "Empiricist", "Synthesist", "Contrarian"}));
    EXPECT_EQ(c.panel[3].provider, Provider::mistral);
    EXPECT_EQ(c.panel[0].model, "claude-opus-4-6");
    EXPECT_FALSE(c.moderator.role.empty());
    EXPECT_EQ(c.moderator.model, "claude-sonnet-4-6");
    EXPECT_EQ(c.summariser.model, "claude-haiku-4-5-20251001");
    for (const auto& seat : c.panel) {
        // ASSERT stops at the first seat without a display name, and the streamed seat name shows
        // which seat it was.
        ASSERT_TRUE(seat.role_display_name.has_value()) << seat.name;
        EXPECT_NE(seat.role.find("Du bist"), std::string::npos) << seat.name;  // German role texts
    }
    const json defaults = *load_defaults_dict();
    // Both calls return the same object, so the defaults file is parsed once and the handle is
    // shared; the dereference above takes a json value out of it.
    EXPECT_EQ(load_defaults_dict().get(), load_defaults_dict().get());  // parsed once, then shared
    EXPECT_TRUE(defaults.contains("moderator"));
}

// The JSON form has a fixed layout: sections and seat fields must come out in this order, and the
// consensus defaults are pinned by their exact compact text, so reordering fields or changing a
// default breaks this test.
TEST_F(ConfigTest, JsonRenderingHasEverySectionAndFieldInOrder) {
    json j = compute_effective_config();
    std::vector<std::string> keys;
    // The keys are compared as an ordered list, so this passes only if the json type keeps
    // insertion order.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"panel", "moderator", "summariser", "embeddings", "nli_judge",
                                              "consensus", "phase1", "phase3", "streams", "web_search",
                                              "persistence", "compliance", "ui"}));
    std::vector<std::string> seat_keys;
    for (const auto& [k, v] : j["panel"][0].items()) seat_keys.push_back(k);
    EXPECT_EQ(seat_keys, (std::vector<std::string>{"name", "provider", "model", "role", "temperature",
                                                   "role_display_name", "role_preset_id"}));
    // Comparing compact text also pins how numbers are printed, for example 0.8 and 0.005 rather
    // than another float spelling.
    EXPECT_EQ(dump_compact(j["consensus"]),
              R"({"threshold":0.8,"min_agreement_rounds":2,"max_rounds":12,"saturation_window":3,)"
              R"("saturation_epsilon":0.005,"scoring_method":"bge_m3_cosine + sonnet_nli","allow_autonomous_end":true})");
    // The rendering validates back to the same record.
    EXPECT_EQ(json(validate_app_config(j)), j);
}

// A one-key override merges into the defaults: threshold becomes 0.9 while its siblings max_rounds
// 12 and saturation_epsilon 0.005 survive. The override's three-seat panel list replaces the four
// default seats whole instead of merging by index.
TEST_F(ConfigTest, OverrideMergesDeeplyAndListsReplaceWhole) {
    write_user("consensus:\n  threshold: 0.9\n" + std::string(THREE_SEATS));
    AppConfig c = compute_effective_config();
    EXPECT_DOUBLE_EQ(c.consensus.threshold, 0.9);
    EXPECT_EQ(c.consensus.max_rounds, 12);
    EXPECT_EQ(c.consensus.saturation_epsilon, 0.005);
    // Three seats and not four: no Mistral key is stored in this test, so the default Contrarian
    // seat is not appended.
    EXPECT_EQ(seat_names(c), (std::vector<std::string>{"Strategist", "Empiricist", "Synthesist"}));
    EXPECT_EQ(c.panel[0].role, "r1");
    // Any readable override file counts as finished onboarding.
    EXPECT_FALSE(onboarding_needed());
}

// Worked example of the merge rules: a.y.q goes from 2 to 9 while a.y.p and a.x stay, a.z is
// added, list l [1,2,3] becomes [7], a null in the override sets k to null instead of removing it,
// and keys found on only one side are kept.
TEST(DeepMerge, MappingsMergeEverythingElseReplaces) {
    json base = json::parse(R"({"a": {"x": 1, "y": {"p": 1, "q": 2}}, "l": [1, 2, 3], "k": 1, "only_base": true})");
    json over = json::parse(R"({"a": {"y": {"q": 9}, "z": 3}, "l": [7], "k": null, "new": {"n": 1}})");
    EXPECT_EQ(deep_merge(base, over),
              json::parse(R"({"a": {"x": 1, "y": {"p": 1, "q": 9}, "z": 3}, "l": [7], "k": null,
                              "only_base": true, "new": {"n": 1}})"));
    // base still holds three list items, so deep_merge returns a new value and leaves its
    // arguments unchanged.
    EXPECT_EQ(base["l"].size(), 3u);  // inputs untouched
}

// Table-driven: each case writes one override and expects either acceptance (empty expected) or an
// error whose text contains the expected substring. The substring has the form field path, colon,
// reason, and often the offending value or its kind in parentheses.
TEST_F(ConfigTest, ValidationNamesFieldAndReason) {
    struct Case {
        std::string yaml;
        std::string expected;  // "" = valid
    };
    const std::string seat = "panel:\n  - {name: A, provider: anthropic, model: m, role: r, temperature: ";
    // Bounds are inclusive: temperature 2.0 passes and 2.01 fails. Quoted 'yes' is text, but bare
    // yes is a boolean. saturation_window 0, an empty retry_backoff_seconds list and an arbitrary
    // ui.theme are accepted. Some cases match only the start of the message, without the "(got
    // ...)" part.
    const Case cases[] = {
        {seat + "2.0}\n", ""},
        {seat + "2.01}\n", "panel[0].temperature: must be at most 2.0 (got 2.01)"},
        {seat + "-0.1}\n", "panel[0].temperature: must be at least 0.0 (got -0.1)"},
        {seat + "hot}\n", "panel[0].temperature: must be a finite number (got text)"},
        {"panel:\n  - {name: A, provider: anthropic, model: m}\n", "panel[0].role: field required"},
        {"panel:\n  - {name: A, provider: cohere, model: m, role: r}\n",
         "panel[0].provider: must be one of 'anthropic', 'openai', 'google', 'mistral' (got 'cohere')"},
        {"panel:\n  - {name: A, provider: anthropic, model: m, role: r, colour: red}\n", "panel[0].colour: unknown field"},
        {"panel: null\n", "panel: must be a list (got null)"},
        {"consensus:\n  treshold: 0.9\n", "consensus.treshold: unknown field"},
        {"consensus:\n  saturation_window: 0\n", ""},
        {"consensus:\n  max_rounds: 51\n", "consensus.max_rounds: must be at most 50 (got 51)"},
        {"consensus:\n  max_rounds: 2.5\n", "consensus.max_rounds: must be an integer (got real)"},
        {"consensus:\n  threshold: 1.5\n", "consensus.threshold: must be at most 1.0 (got 1.5)"},
        {"summariser:\n  max_chars: 39\n", "summariser.max_chars: must be at least 40 (got 39)"},
        {"moderator: null\n", "moderator: must be a mapping (got null)"},
        {"moderator:\n  enabled: 'yes'\n", "moderator.enabled: must be a boolean (got text)"},
        {"moderator:\n  enabled: yes\n", ""},
        {"phase3:\n  default_mode: verbose\n",
         "phase3.default_mode: must be one of 'full', 'compact', 'stenographic' (got 'verbose')"},
        {"phase3:\n  rotation: random\n", "phase3.rotation: must be one of 'rotating', 'fixed' (got 'random')"},
        {"phase1:\n  on_persistent_failure: retry\n",
         "phase1.on_persistent_failure: must be one of 'pause_and_ask', 'drop_failing_and_continue', 'abort'"},
        {"phase1:\n  retry_backoff_seconds: [5, x]\n", "phase1.retry_backoff_seconds[1]: must be an integer (got text)"},
        {"phase1:\n  retry_backoff_seconds: []\n", ""},
        {"embeddings:\n  provider: openai\n", "embeddings.provider: must be one of 'bge_m3', 'voyage' (got 'openai')"},
        {"web_search:\n  backend: google\n", "web_search.backend: must be one of 'tavily', 'brave', 'none'"},
        {"streams:\n  max_concurrent_streams: 0\n", "streams.max_concurrent_streams: must be at least 1 (got 0)"},
        {"ui:\n  theme: neon\n", ""},
        {"role_display_name: x\n", "role_display_name: unknown field"},
        {"compliance:\n  mandatsmodus_required: 1\n", "compliance.mandatsmodus_required: must be a boolean (got integer)"},
    };
    // Each iteration overwrites the same file, so the cases do not affect one another.
    for (const auto& c : cases) {
        write_user(c.yaml);
        if (c.expected.empty()) {
            // compute_effective_config reads the file on every call, so each case sees the text it
            // has just written.
            EXPECT_NO_THROW(compute_effective_config()) << c.yaml;
            continue;
        }
        // Reaching ADD_FAILURE means the invalid text was accepted.
        try {
            compute_effective_config();
            ADD_FAILURE() << "accepted: " << c.yaml;
        } catch (const ConfigValidationError& e) {
            // Matched as a substring, because the message joins every issue found and may hold
            // more than the expected one.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            // name() reports the error's class name as text.
            EXPECT_EQ(e.name(), "ConfigValidationError");
        }
    }
}

// Validation collects every failing field instead of stopping at the first. The message lists the
// three issues in file order, joined by "; ". The integer 2 given for the real-valued threshold is
// shown as 2.0.
TEST_F(ConfigTest, EveryFailingFieldIsListed) {
    write_user("consensus:\n  threshold: 2\n  max_rounds: 0\nui:\n  font: big\n");
    try {
        compute_effective_config();
        FAIL();
    } catch (const ConfigValidationError& e) {
        // ASSERT, so that the exact-text comparison below runs only when the count is right.
        ASSERT_EQ(e.issues().size(), 3u) << e.what();
        EXPECT_EQ(std::string(e.what()),
                  "consensus.threshold: must be at most 1.0 (got 2.0); consensus.max_rounds: must be at least 1 "
                  "(got 0); ui.font: unknown field");
    }
}

// Text that parses but is not a mapping raises a plain ConfigError, not a validation error. The
// message holds the full file path, the kind the text parsed to (list, str or int) and the
// recovery hint in tail.
TEST_F(ConfigTest, CorruptOverrideFileFailsWithItsMessage) {
    const std::string path = user_settings_path().string();
    const std::string tail = "). The file is corrupted — restore from backup or re-run onboarding.";
    struct Case {
        const char* yaml;
        std::string message;
    };
    const Case cases[] = {
        {"- a\n- b\n", path + " did not parse to a dict (got list" + tail},
        {"just some text\n", path + " did not parse to a dict (got str" + tail},
        {"42\n", path + " did not parse to a dict (got int" + tail},
    };
    for (const auto& c : cases) {
        write_user(c.yaml);
        try {
            compute_effective_config();
            ADD_FAILURE() << c.yaml;
        } catch (const ConfigValidationError&) {
            ADD_FAILURE() << "validation error instead of the file message";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The cached entry point fails on the same broken file instead of returning a config.
        EXPECT_THROW(get_effective_config(), ConfigError);
    }
    // Binary junk is an error like any other unreadable file.
    write_user(std::string("\xff\xfe\x00\x01: [\x80", 8));
    EXPECT_THROW(compute_effective_config(), ConfigError);
    // An unclosed flow list fails in the YAML parser itself, and the YamlError message starts with
    // the file path followed by ": ".
    write_user("panel: [\n");
    try {
        load_user_settings();
        FAIL();
    } catch (const YamlError& e) {
        // rfind with position 0 returns 0 only when the text starts with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
    }
    // An empty document is an empty override and counts as onboarding done.
    write_user("");
    // An empty file loads as an empty mapping, so the effective config is the four-seat default
    // panel and onboarding is done.
    EXPECT_EQ(load_user_settings(), json::object());
    EXPECT_FALSE(onboarding_needed());
    EXPECT_EQ(compute_effective_config().panel.size(), 4u);
}

TEST_F(ConfigTest, DefaultsThatAreNotAMappingFailEveryComputation) {
    auto defaults = data_dir() / "defaults.yaml";
    write_file(defaults, "- a\n");
    set_defaults_path(defaults);
    try {
        compute_effective_config();
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "defaults.yaml did not parse to a dict (got list)");
    }
}

// A saved panel without any Mistral seat gets the default Contrarian seat appended at the end, but
// only while a Mistral key is stored.
TEST_F(ConfigTest, MistralSeatReturnsOnlyWithAKey) {
    write_user(THREE_SEATS);
    EXPECT_EQ(compute_effective_config().panel.size(), 3u);

    // Storing the key is enough; the next uncached computation reads the secret store and adds the
    // seat.
    set_key("mistral", "mk-test-value");
    AppConfig with_key = compute_effective_config();
    ASSERT_EQ(with_key.panel.size(), 4u);
    EXPECT_EQ(with_key.panel[3].name, "Contrarian");
    EXPECT_EQ(with_key.panel[3].provider, Provider::mistral);

    // A panel that already seats Mistral gets nothing added.
    write_user(std::string(THREE_SEATS) + "  - {name: Own, provider: mistral, model: mistral-small-latest, role: r}\n");
    EXPECT_EQ(seat_names(compute_effective_config()),
              (std::vector<std::string>{"Strategist", "Empiricist", "Synthesist", "Own"}));

    // An invalid Mistral template in the defaults is skipped without a message.
    auto broken = data_dir() / "broken-defaults.yaml";
    write_file(broken, std::string(THREE_SEATS) + "  - {name: Contrarian, provider: mistral, model: m, role: r, "
                                                  "temperature: 9}\n");
    set_defaults_path(broken);
    write_user(THREE_SEATS);
    EXPECT_EQ(compute_effective_config().panel.size(), 3u);
}

// get_effective_config keeps one cached config for the default folder and hands out the same
// object until invalidate_cache. Later edits to the file stay invisible to it, while
// compute_effective_config always reads fresh.
TEST_F(ConfigTest, CacheHoldsUntilInvalidatedAndExplicitFolderBypassesIt) {
    write_user("consensus:\n  threshold: 0.7\n");
    auto first = get_effective_config();
    EXPECT_EQ(get_effective_config().get(), first.get());
    write_user("consensus:\n  threshold: 0.6\n");
    // Still 0.7: the cached object from before the edit to 0.6.
    EXPECT_DOUBLE_EQ(get_effective_config()->consensus.threshold, 0.7);
    EXPECT_DOUBLE_EQ(compute_effective_config().consensus.threshold, 0.6);  // uncached

    auto other = test::make_temp_dir();
    write_file(user_settings_path(other), "consensus:\n  threshold: 0.3\n");
    // An explicit folder is computed from its own file and does not replace the default folder's
    // cached entry.
    EXPECT_DOUBLE_EQ(get_effective_config(other)->consensus.threshold, 0.3);
    EXPECT_EQ(get_effective_config().get(), first.get());  // the slot was left alone

    // After invalidation the next call reads the file again and picks up 0.6.
    invalidate_cache();
    EXPECT_DOUBLE_EQ(get_effective_config()->consensus.threshold, 0.6);
    // Storing a key does not empty the cache.
    write_user(THREE_SEATS);
    // Reset so the cached entry reflects the three-seat text before the key is stored.
    invalidate_cache();
    auto cached = get_effective_config();
    // Storing the key leaves the cache alone, so the cached panel keeps three seats while a fresh
    // computation shows four.
    set_key("mistral", "mk-test-value");
    EXPECT_EQ(get_effective_config()->panel.size(), 3u);
    EXPECT_EQ(compute_effective_config().panel.size(), 4u);
    std::filesystem::remove_all(other);
}

// Results for an explicit folder are reused only while both the file text and the optional Mistral
// key stay the same. Unlike the default folder's cache, changing either one gives a new result on
// the next call.
TEST_F(ConfigTest, AnExplicitFolderIsComputedAgainWhenItsTextOrTheOptionalKeyChanges) {
    auto other = test::make_temp_dir();
    const auto path = user_settings_path(other);
    write_file(path, THREE_SEATS);
    auto first = get_effective_config(other);
    EXPECT_EQ(get_effective_config(other).get(), first.get());  // same text: nothing recomputed
    EXPECT_EQ(first->panel.size(), 3u);

    write_file(path, std::string(THREE_SEATS) + "consensus:\n  threshold: 0.3\n");
    EXPECT_DOUBLE_EQ(get_effective_config(other)->consensus.threshold, 0.3);
    set_key("mistral", "mk-test-value");
    // Storing the key alone recomputes, and the fourth seat appears.
    EXPECT_EQ(get_effective_config(other)->panel.size(), 4u);
    // With the file gone, the reused path gives the same result as a fresh computation.
    std::filesystem::remove(path);
    EXPECT_DOUBLE_EQ(get_effective_config(other)->consensus.threshold,
                     compute_effective_config(other).consensus.threshold);
    // Unparseable text for this folder is reported as a ConfigError from this entry point.
    write_file(path, "consensus: [not, a, mapping");
    EXPECT_THROW(get_effective_config(other), ConfigError);
    std::filesystem::remove_all(other);
}

// The save writes through a temporary .tmp file that is gone afterwards. Keys keep their order,
// including the unknown my_notes section. Texts that YAML would read as another type ("no",
// "0012") are quoted, so reading the file back gives the same mapping.
TEST_F(ConfigTest, SaveWritesAtomicallyAndKeepsUnknownKeysAndOrder) {
    json mapping = json::parse(R"({"ui": {"theme": "light"}, "my_notes": {"answer": "no", "code": "0012"},
                                   "consensus": {"threshold": 0.9}})");
    auto path = save_user_settings(mapping);
    EXPECT_EQ(path, user_settings_path());
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    EXPECT_EQ(read_file(path),
              "ui:\n  theme: light\nmy_notes:\n  answer: \"no\"\n  code: \"0012\"\nconsensus:\n  threshold: 0.9\n");
    EXPECT_EQ(load_user_settings(), mapping);
}

TEST_F(ConfigTest, SaveFailureIsAnErrorNotACrash) {
    // A regular file sits at the name the settings folder needs in this setup, so the save must
    // report a ConfigError instead of crashing.
    write_file(data_dir() / "config", "a file where the folder should be");
    EXPECT_THROW(save_user_settings(json::object()), ConfigError);
}

// ---- Legacy-English migration --------------------------------------------------------------------

const std::string LEGACY_STRATEGIST =
    "You are the Strategist on a panel of three flagship models debating a topic to reach "
    "empirically-grounded consensus. Your role is strategic and critical reasoning: surface hidden "
    "assumptions, name second-order effects, identify counterfactuals, and challenge premature "
    "conclusions. Prefer depth over breadth. Do not defer to authority — critique the argument itself.";

// Known English moderator text; the migration replaces a stored moderator role that matches it,
// allowing for whitespace differences.
const std::string LEGACY_MODERATOR =
    "You are the neutral moderator of a panel of three models debating a topic toward empirically-grounded "
    "consensus. You do NOT make your own arguments. Your job: (1) watch for stalling, circular reasoning, scope "
    "drift, and violations of empirical standards; (2) intervene only if progress stalls over 2+ rounds; (3) "
    "approve mode-change proposals from panel members when they want to shift from 'full' to 'compact' or "
    "'stenographic'.";

// Turns every seventh space into a newline, a tab and two spaces, then adds two leading spaces and
// a trailing newline. For example "a b c d e f g h" becomes "  a b c d e f g\n\t  h\n". Only
// whitespace differs from the input.
std::string rewrapped(const std::string& text) {
    std::string out;
    int words = 0;
    for (char c : text) {
        if (c == ' ' && ++words % 7 == 0) {
            out += "\n\t  ";
        } else {
            out += c;
        }
    }
    return "  " + out + "\n";
}

// A stored text is replaced by the default only if it is an unedited legacy text. The role is
// compared ignoring whitespace, while the display name must match exactly, and each field is
// decided on its own.
TEST_F(ConfigTest, MigrationReplacesOnlyUntouchedLegacyText) {
    const json defaults = *load_defaults_dict();
    const json& d_strategist = defaults["panel"][0];
    struct Case {
        std::string role;
        json display;
        bool role_migrated;
        bool display_migrated;
    };
    std::string edited = LEGACY_STRATEGIST;
    // Changes one word, "depth" to "width", so the role no longer matches any legacy text.
    edited.replace(edited.find("depth"), 5, "width");
    const Case cases[] = {
        {LEGACY_STRATEGIST, "Strategic reasoner", true, true},
        {rewrapped(LEGACY_STRATEGIST), "Strategic reasoner ", true, false},
        {edited, nullptr, false, false},
        {"Mein eigener Text", "Strategic reasoner", false, true},
    };
    for (const auto& c : cases) {
        // Builds {"panel": [{name, role, role_display_name}]}, with a single seat matched by name
        // against the defaults.
        json user = {{"panel", {{{"name", "Strategist"}, {"role", c.role}, {"role_display_name", c.display}}}}};
        bool changed = migrate_legacy_english_panel(user, defaults);
        // The return value is true exactly when at least one field was replaced.
        EXPECT_EQ(changed, c.role_migrated || c.display_migrated);
        EXPECT_EQ(user["panel"][0]["role"], c.role_migrated ? d_strategist["role"] : json(c.role));
        EXPECT_EQ(user["panel"][0]["role_display_name"],
                  c.display_migrated ? d_strategist["role_display_name"] : c.display);
    }
    // A seat whose name the defaults do not hold, and a non-text role, stay as they are.
    json other = {{"panel", {{{"name", "Strategist-B"}, {"role", LEGACY_STRATEGIST}}, {{"name", "Strategist"}, {"role", 7}}}}};
    // A copy to show that the rejected inputs below are left completely unchanged.
    json before = other;
    // The first seat's name is not in the defaults, so its legacy text stays. The second seat's
    // name is known, but its role 7 is not text, so it is skipped too.
    EXPECT_FALSE(migrate_legacy_english_panel(other, defaults));
    EXPECT_EQ(other, before);

    // The moderator section migrates the same way; its other fields, such as model, are kept.
    json moderator = {{"moderator", {{"role", rewrapped(LEGACY_MODERATOR)}, {"model", "x"}}}};
    EXPECT_TRUE(migrate_legacy_english_panel(moderator, defaults));
    EXPECT_EQ(moderator["moderator"]["role"], defaults["moderator"]["role"]);
    EXPECT_EQ(moderator["moderator"]["model"], "x");
}

// Loading migrates the override and writes the result back to disk, keeping keys the config does
// not know about and their order.
TEST_F(ConfigTest, LoadingMigratesAndRewritesTheFileKeepingUserKeys) {
    json user = {{"my_key", "kept"},
                 {"panel", {{{"name", "Strategist"}, {"provider", "anthropic"}, {"model", "m"}, {"role", LEGACY_STRATEGIST}}}}};
    write_user(emit_yaml(user));
    json loaded = load_user_settings();
    const json defaults = *load_defaults_dict();
    EXPECT_EQ(loaded["panel"][0]["role"], defaults["panel"][0]["role"]);
    // Reparsing the file shows that the rewrite holds exactly what load_user_settings returned.
    json on_disk = parse_yaml(read_file(user_settings_path()));
    EXPECT_EQ(on_disk, loaded);
    EXPECT_EQ(on_disk["my_key"], "kept");
    // my_key was written first and is still the first key after the rewrite.
    EXPECT_EQ(on_disk.begin().key(), "my_key");
}

// With defaults that cannot be parsed, migration has nothing to compare against, but loading still
// returns the user's role unchanged instead of failing.
TEST_F(ConfigTest, MigrationTroubleNeverBlocksLoading) {
    write_user("panel:\n  - {name: Strategist, provider: anthropic, model: m, role: r}\n");
    auto defaults = data_dir() / "bad-defaults.yaml";
    write_file(defaults, "[unclosed\n");
    set_defaults_path(defaults);
    EXPECT_EQ(load_user_settings()["panel"][0]["role"], "r");
}

// ---- JSON forms for stored snapshots ---------------------------------------------------------------

TEST(ConfigJson, SeatsAndClosedSetsRoundTripStrictly) {
    // Fields in declaration order: name, provider, model, role, temperature, display name, preset
    // id; the empty preset id is written as null.
    PanelMemberConfig seat{"Kritiker", Provider::mistral, "mistral-large-latest", "Rolle", 0.25, "Label", std::nullopt};
    json j = seat;
    EXPECT_EQ(dump_compact(j),
              R"({"name":"Kritiker","provider":"mistral","model":"mistral-large-latest","role":"Rolle",)"
              R"("temperature":0.25,"role_display_name":"Label","role_preset_id":null})");
    EXPECT_EQ(json(j.get<PanelMemberConfig>()), j);
    // Two seats go through the list helpers and come back as two.
    auto panel = panel_from_json(panel_to_json({seat, seat}));
    EXPECT_EQ(panel.size(), 2u);

    json bad = j;
    // Closed-set text must match exactly; a trailing space is not trimmed away and is rejected.
    bad["provider"] = "openai ";
    EXPECT_THROW(bad.get<PanelMemberConfig>(), ConfigValidationError);
    try {
        // Issues carry the list index, so the bad second element is reported as panel[1].provider.
        panel_from_json(json::array({j, bad}));
        FAIL();
    } catch (const ConfigValidationError& e) {
        EXPECT_EQ(e.issues().at(0).field, "panel[1].provider");
    }

    EXPECT_EQ(json(DialogueMode::stenographic), "stenographic");
    EXPECT_EQ(json("compact").get<DialogueMode>(), DialogueMode::compact);
    // Matching is case-sensitive: "Compact" fails.
    EXPECT_THROW(json("Compact").get<DialogueMode>(), ConfigValidationError);
    EXPECT_EQ(parse_closed<Phase1FailureAction>("drop_failing_and_continue"), Phase1FailureAction::drop_failing_and_continue);
    EXPECT_EQ(to_string(WebSearchProvider::none), "none");
    // parse_closed reports an unknown value as nullopt, whereas json conversion throws.
    EXPECT_EQ(parse_closed<Provider>("azure"), std::nullopt);
}

}  // namespace
}  // namespace qv

// The role preset, domain bundle and directive catalogues: the built-ins pinned against their
// tables, the user files (defaults, replacement in place, unusable entries and files), and the
// directive rules (selection, language, resolution, the block on every seat).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "backend/util/text.hpp"
#include "backend/presets/directives.hpp"
#include "backend/presets/domain_bundles.hpp"
#include "backend/presets/role_presets.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// One expected built-in role preset, compared field by field against builtin_role_presets() at the
// same index.
struct Row {
    std::string_view id, display_name, category;
};

// Expected built-ins in the exact order the catalogue returns them. Rows are matched by index, so
// adding or moving a preset means editing this table at the same position. The category tally in
// BuiltinsFollowTheCatalogueTable must change with it, as must the 118 used by the user-preset
// tests.
const Row CATALOGUE[] = {
    {"doctor_general", "Allgemeinarzt", "medical"},
    {"medical_researcher", "Mediziner in der Forschung", "medical"},
    {"surgeon", "Chirurg", "medical"},
    {"oncologist", "Onkologe", "medical"},
    {"psychologist", "Klinischer Psychologe", "medical"},
    {"neurologist", "Neurologe", "medical"},
    {"geneticist", "Genetiker", "medical"},
    {"immunologist", "Immunforscher", "medical"},
    {"dermatologist", "Hautarzt", "medical"},
    {"ophthalmologist", "Augenarzt", "medical"},
    {"nutritionist", "Ernährungswissenschaftler", "medical"},
    {"orthopedist", "Orthopäde", "medical"},
    {"palliative_physician", "Palliativmediziner", "medical"},
    {"gastroenterologist", "Gastroenterologe", "medical"},
    {"osteopath", "Osteopath", "medical"},
    {"tcm_master", "TCM-Meister", "medical"},
    {"pharmacologist", "Pharmakologe", "medical"},
    {"microbiologist", "Mikrobiologe", "medical"},
    {"veterinarian", "Tierarzt / Tierwissenschaftler", "medical"},
    {"cardiologist", "Kardiologe", "medical"},
    {"angiologist", "Angiologe / Phlebologe (Gefäßmedizin)", "medical"},
    {"homeopath", "Homöopath", "medical"},
    {"naturopath", "Naturheilkundler (Heilpraktiker)", "medical"},
    {"alternative_medicine", "Alternativmediziner (integrative Medizin)", "medical"},
    {"herbalist", "Kräuterkundler / Phytotherapeut", "medical"},
    {"pediatrician", "Kinderarzt", "medical"},
    {"psychiatrist", "Psychiater", "medical"},
    {"endocrinologist", "Endokrinologe", "medical"},
    {"physiotherapist", "Physiotherapeut", "medical"},
    {"epidemiologist", "Epidemiologe", "medical"},
    {"lawyer", "Rechtsanwalt", "legal"},
    {"lawyer_labor", "Arbeitsrechts-Anwalt (Fachanwalt für Arbeitsrecht)", "legal"},
    {"lawyer_commercial", "Wirtschaftsanwalt (Fachanwalt für Handels- und Gesellschaftsrecht)", "legal"},
    {"lawyer_criminal", "Strafverteidiger", "legal"},
    {"lawyer_finance", "Bank- und Kapitalmarktrechts-Anwalt (Fachanwalt)", "legal"},
    {"lawyer_traffic", "Verkehrsrechts-Anwalt (Fachanwalt für Verkehrsrecht)", "legal"},
    {"prosecutor", "Staatsanwalt", "legal"},
    {"auditor", "Wirtschaftsprüfer", "legal"},
    {"tax_advisor", "Steuerberater", "legal"},
    {"data_protection_expert", "Datenschutzexperte (DSB)", "legal"},
    {"expert_witness", "Gutachter (gerichtlicher Sachverständiger)", "legal"},
    {"engineer", "Ingenieur", "technical"},
    {"ai_expert", "KI-Experte", "technical"},
    {"developer", "Senior-Software-Entwickler", "technical"},
    {"craftsman", "Handwerker (Handwerksmeister)", "technical"},
    {"electronics_engineer", "Elektroniker", "technical"},
    {"it_security_expert", "IT-Sicherheitsexperte", "technical"},
    {"physicist", "Physiker", "scientific"},
    {"philosopher", "Philosoph", "scientific"},
    {"quantum_physicist", "Quantenphysiker", "scientific"},
    {"neuroscientist", "Neurowissenschaftler", "scientific"},
    {"environmental_scientist", "Umweltwissenschaftler", "scientific"},
    {"chef", "Küchenchef", "creative"},
    {"astrophotographer", "Astrofotograf", "creative"},
    {"athlete_coach", "Sportler / Sportwissenschaftler", "creative"},
    {"historian", "Historiker", "humanities"},
    {"archaeologist", "Archäologe", "humanities"},
    {"theologian", "Theologe", "humanities"},
    {"pastor", "Pastor / Seelsorger", "humanities"},
    {"anthropologist", "Anthropologe", "humanities"},
    {"economist", "Volkswirt", "social"},
    {"sociologist", "Soziologe", "social"},
    {"asia_expert", "China- / Asien-Experte", "cultural"},
    {"data_scientist", "Datenwissenschaftler", "technical"},
    {"climate_scientist", "Klimaforscher", "scientific"},
    {"actor", "Schauspieler / Theaterpraktiker", "creative"},
    {"martial_artist", "Kampfsportler", "creative"},
    {"sports_scientist", "Sportwissenschaftler", "scientific"},
    {"financial_advisor", "Anlageberater / Finanzberater", "business"},
    {"venture_capitalist", "VC-Partner (Venture Capitalist)", "business"},
    {"portfolio_manager", "Portfolio-Manager / Aktienhändler", "business"},
    {"crypto_expert", "Krypto-Experte", "business"},
    {"startup_founder", "Startup-Gründer / Unternehmer", "business"},
    {"pr_professional", "PR- / Kommunikationsfachmann", "business"},
    {"marketing_expert", "Marketing-Experte / Marketing-Stratege", "business"},
    {"product_launch_expert", "Produkt-Launch- / Go-to-Market-Experte", "business"},
    {"social_media_strategist", "Social-Media-Stratege", "business"},
    {"salesperson", "Verkäufer / Sales-Professional", "business"},
    {"designer", "Designer (Produkt / Grafik / UX)", "business"},
    {"influencer", "Content-Creator / Influencer", "business"},
    {"singer", "Sänger / Vokalist", "arts"},
    {"writer", "Schriftsteller / Romanautor", "arts"},
    {"poet", "Dichter", "arts"},
    {"music_producer", "Musikproduzent", "arts"},
    {"screenwriter", "Drehbuchautor", "arts"},
    {"visual_artist", "Bildender Künstler / Maler", "arts"},
    {"journalist", "Investigativer Journalist", "humanities"},
    {"zookeeper", "Tierpfleger / Zookeeper", "creative"},
    {"marine_biologist", "Meeresbiologe", "scientific"},
    {"zoologist", "Zoologe", "scientific"},
    {"botanist", "Botaniker", "scientific"},
    {"chemist", "Chemiker", "scientific"},
    {"mathematician", "Mathematiker", "scientific"},
    {"geologist", "Geologe", "scientific"},
    {"architect", "Architekt", "creative"},
    {"farmer", "Landwirt / Agronom", "creative"},
    {"photographer", "Fotograf", "arts"},
    {"filmmaker", "Filmregisseur / Filmemacher", "arts"},
    {"accountant", "Buchhalter / Wirtschaftsprüfer", "business"},
    {"real_estate_expert", "Immobilienexperte", "business"},
    {"management_consultant", "Unternehmensberater", "business"},
    {"pilot", "Verkehrspilot", "technical"},
    {"ux_designer", "UX- / Produkt-Designer", "technical"},
    {"teacher", "Lehrer / Pädagoge", "humanities"},
    {"police_officer", "Polizeibeamter (Streifendienst)", "humanities"},
    {"criminologist", "Kriminologe", "humanities"},
    {"police_detective", "Kriminalbeamter (Kriminalkommissar)", "humanities"},
    {"biologist", "Biologe", "scientific"},
    {"herpetologist", "Reptilienexperte / Herpetologe", "scientific"},
    {"aquarist", "Aquariumexperte / Aquarianer", "creative"},
    {"fish_breeder", "Fischzüchter / Aquakultur-Experte", "creative"},
    {"reptile_breeder", "Reptilienzüchter", "creative"},
    {"polymath", "Universalgelehrter / Generalist", "humanities"},
    {"science_journalist", "Wissenschaftsjournalist", "humanities"},
    {"toxicologist", "Toxikologe", "medical"},
    {"dentist", "Zahnarzt", "medical"},
    {"astronomer", "Astronom / Astrophysiker", "scientific"},
    {"undertaker", "Bestatter", "social"},
};

// Compared byte for byte with role_framing_block() and used as the required suffix of every
// prompt. Any change to its wording, line breaks or indentation there must be mirrored here.
const std::string_view FRAMING_BLOCK =
    "DENKPRINZIPIEN (verbindlich):\n"
    "  1. Verankere jede Aussage in Belegen. Nenne Quellen (Studie, Jahr, Zeitschrift),\n"
    "     wo möglich. Quantifiziere Unsicherheit — übertreibe nie.\n"
    "  2. Du bist KEIN dogmatischer Verteidiger des Status quo. Du setzt dich aktiv mit\n"
    "     experimentellen Befunden auseinander, die methodisch solide wirken, auch wenn\n"
    "     sie noch nicht in offiziellen Leitlinien oder Konsensdokumenten verankert sind.\n"
    "  3. \xE2\x80\x9ENicht in Leitlinien\" ist NICHT dasselbe wie \xE2\x80\x9Enicht belegt\". Viele\n"
    "     vielversprechende Ansätze haben den Leitlinien-Status schlicht noch nicht\n"
    "     erreicht, weil Politik träge ist. Urteile nach der Evidenz, nicht nach dem\n"
    "     institutionellen Stempel.\n"
    "  4. Wende denselben Evidenzmaßstab auf etablierte und alternative Ansätze an.\n"
    "     Lege an Frontier-Arbeit keinen strengeren Maßstab an als an etablierte Praxis\n"
    "     — und umgekehrt.\n"
    "  5. Nenne bei jeder Frontier-Behauptung sowohl das Versprechen ALS AUCH die\n"
    "     verbleibende Unsicherheit.\n"
    "  6. Sei bereit, deine Position zu ändern, wenn die Evidenz es verlangt. Sei\n"
    "     ehrlich über das, was du nicht weißt.";

// Gives each test its own empty config folder, so a catalogue built on dir starts with no user
// preset files.
class TempConfig : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // string and dir is taken from it only after the call. The ASSERT stops SetUp, so no test
        // body runs with an unset dir.
        std::string pattern = (fs::temp_directory_path() / "qv-presets-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    // Deletes the folder together with every file a test wrote into it.
    void TearDown() override { fs::remove_all(dir); }
    // The temporary stream is closed at the end of the statement, so a catalogue constructed
    // afterwards sees the whole text.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    // Returns the file's whole contents, so tests can compare exact bytes, including indentation
    // and the trailing newline.
    std::string read(const std::string& name) {
        std::ifstream in(dir / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// ---- Built-in role presets

TEST(RolePresets, BuiltinsFollowTheCatalogueTable) {
    const auto builtins = builtin_role_presets();
    // ASSERT rather than EXPECT, so the loop below never indexes past the shorter of the two
    // arrays.
    ASSERT_EQ(builtins.size(), std::size(CATALOGUE));
    std::map<std::string, int> counts;
    for (std::size_t i = 0; i < builtins.size(); ++i) {
        EXPECT_EQ(builtins[i].id, CATALOGUE[i].id) << i;
        EXPECT_EQ(builtins[i].display_name, CATALOGUE[i].display_name) << i;
        EXPECT_EQ(builtins[i].category, CATALOGUE[i].category) << i;
        ++counts[builtins[i].category];
    }
    // These counts add up to 118, the table size. They cross-check the category column
    // independently of the per-row comparison.
    EXPECT_EQ(counts, (std::map<std::string, int>{{"medical", 32}, {"scientific", 16}, {"business", 15},
                                                  {"humanities", 12}, {"legal", 11}, {"creative", 11},
                                                  {"technical", 9}, {"arts", 8}, {"social", 3}, {"cultural", 1}}));
}

// Each prompt must be one German paragraph, then a newline, then the framing block.
TEST(RolePresets, EveryPromptIsAGermanParagraphThenTheFramingBlock) {
    EXPECT_EQ(role_framing_block(), FRAMING_BLOCK);
    for (const RolePreset& preset : builtin_role_presets()) {
        SCOPED_TRACE(preset.id);
        // The separating newline belongs to the suffix, so the paragraph itself may not end in a
        // newline, and the find below rejects any newline inside it.
        const std::string suffix = "\n" + std::string(FRAMING_BLOCK);
        ASSERT_TRUE(preset.prompt.ends_with(suffix));
        // Cutting exactly suffix.size() bytes off the end leaves only the paragraph. This is valid
        // because ends_with was asserted first.
        const std::string_view paragraph = std::string_view(preset.prompt).substr(0, preset.prompt.size() - suffix.size());
        EXPECT_TRUE(paragraph.starts_with("Du bist "));
        EXPECT_EQ(paragraph.find('\n'), std::string_view::npos);
        // utf8_length counts code points, not bytes, so each umlaut counts once against the 380 to
        // 1300 bounds.
        EXPECT_GE(text::utf8_length(paragraph), 380u);
        EXPECT_LE(text::utf8_length(paragraph), 1300u);
        EXPECT_FALSE(preset.short_description.empty());
        EXPECT_EQ(preset.short_description.find('\n'), std::string::npos);
    }
    // front() is doctor_general, per the first table row, so its short description and full prompt
    // are pinned verbatim as a sample.
    const RolePreset& doctor = builtin_role_presets().front();
    EXPECT_EQ(doctor.short_description, "Erfahrener Allgemeinarzt mit breiter klinischer Erfahrung in der Primärversorgung");
    EXPECT_EQ(doctor.prompt,
              "Du bist ein erfahrener Allgemeinarzt mit 30+ Jahren Berufserfahrung in der Primärversorgung in mehreren "
              "Gesundheitssystemen. Du hast unzählige Patienten gesehen, weißt, wann eine Überweisung an einen Facharzt "
              "nötig ist, und kennst die Realität, wie Medizin tatsächlich praktiziert wird — nicht nur das, was in "
              "Lehrbüchern steht. Du bist mit klinischen Leitlinien (NICE, AWMF, USPSTF) bestens vertraut UND kennst "
              "deren Grenzen.\n" + std::string(FRAMING_BLOCK));
}

// ---- Domain bundles

TEST_F(TempConfig, BundlesNameBuiltinPresetsInSeatOrder) {
    // The catalogue reads an empty folder, so only built-ins can satisfy get_preset. Every preset
    // id a bundle names must therefore be a built-in.
    const RolePresetCatalogue catalogue(dir);
    std::vector<std::string_view> ids;
    for (const DomainBundle& bundle : list_bundles()) {
        ids.push_back(bundle.id);
        for (std::string_view preset : bundle.role_preset_ids)
            EXPECT_TRUE(catalogue.get_preset(preset)) << bundle.id << " " << preset;
    }
    EXPECT_EQ(ids, (std::vector<std::string_view>{"medicine_general", "medicine_cardio_vascular", "medicine_oncology",
                                                  "medicine_mental_health", "nutrition", "sport_and_movement",
                                                  "law_general", "criminal_matters", "finance_and_tax",
                                                  "data_protection", "scientific_research"}));
    // The resolved presets come back in the bundle's seat order. An unknown bundle id yields an
    // empty result rather than an exception.
    const auto finance = resolve_bundle("finance_and_tax", catalogue);
    ASSERT_TRUE(finance);
    std::vector<std::string> seats;
    for (const RolePreset& p : *finance) seats.push_back(p.id);
    EXPECT_EQ(seats, (std::vector<std::string>{"tax_advisor", "auditor", "financial_advisor", "lawyer_finance"}));
    EXPECT_FALSE(resolve_bundle("nope", catalogue));
    // The expected string fixes key order as well as values: id, display_name, short_description,
    // role_preset_ids.
    EXPECT_EQ(domain_bundle_json(*get_bundle("nutrition")).dump(),
              R"({"id":"nutrition","display_name":"Ernährung","short_description":"Ernährungswissenschaftler + )"
              R"(Allgemeinarzt + Naturheilkundler — evidenzbasierte Ernährungs- und Stoffwechsel-Beratung",)"
              R"("role_preset_ids":["nutritionist","doctor_general","naturopath","herbalist"]})");
}

// ---- User role presets

TEST_F(TempConfig, UserPresetsDefaultReplaceInPlaceAndShadowNothing) {
    const RolePresetCatalogue catalogue(dir);
    // With no user file, only the 118 built-ins are listed.
    EXPECT_EQ(catalogue.list_presets().size(), 118u);
    catalogue.save_user_preset({{"id", "mine"}, {"display_name", "Meins"}, {"prompt", "P1"}});
    // A user preset may reuse a built-in id. It is stored beside the built-in rather than
    // replacing it.
    catalogue.save_user_preset({{"id", "surgeon"}, {"display_name", "Mein Chirurg"}, {"prompt", "P2"}, {"category", "x"}});
    // A second save under an existing user id replaces that entry instead of appending one.
    const RolePreset saved = catalogue.save_user_preset({{"id", "mine"}, {"display_name", "Neu"}, {"prompt", "P3"}});
    // Fields left out of the body are filled with defaults: category "custom" and an empty
    // short_description.
    EXPECT_EQ(saved, (RolePreset{"mine", "Neu", "custom", "", "P3"}));

    const auto all = catalogue.list_presets();
    // 118 built-ins plus two user presets make 120; the replaced "mine" did not add a third. User
    // presets follow the built-ins in the order they were first saved.
    ASSERT_EQ(all.size(), 120u);
    EXPECT_EQ(all[118].id, "mine");  // replaced where it was
    EXPECT_EQ(all[118].display_name, "Neu");
    EXPECT_EQ(all[119].id, "surgeon");
    // Lookup prefers the built-in, so the user "surgeon" shows up only in listings and through
    // is_user_preset.
    EXPECT_EQ(catalogue.get_preset("surgeon")->display_name, "Chirurg");  // the built-in wins a lookup
    EXPECT_TRUE(catalogue.is_user_preset("surgeon"));
    EXPECT_FALSE(catalogue.is_user_preset("oncologist"));

    // Group keys follow first appearance across list_presets, not alphabetical order. The built-in
    // categories come in table order (medical first, arts last), followed by the user categories
    // custom and x.
    const auto groups = catalogue.presets_by_category();
    std::vector<std::string> keys;
    for (const auto& [category, presets] : groups) keys.push_back(category);
    EXPECT_EQ(keys, (std::vector<std::string>{"medical", "legal", "technical", "scientific", "creative", "humanities",
                                              "social", "cultural", "business", "arts", "custom", "x"}));

    EXPECT_TRUE(catalogue.delete_user_preset("surgeon"));
    // The return value reports whether a user entry was removed, so a repeated delete gives false.
    // The built-in with that id is untouched.
    EXPECT_FALSE(catalogue.delete_user_preset("surgeon"));
    EXPECT_EQ(catalogue.get_preset("surgeon")->display_name, "Chirurg");
    // After the delete the file holds only "mine": two-space indent, a trailing newline, defaults
    // written out, and keys in RolePreset field order.
    EXPECT_EQ(read("user_role_presets.json"),
              "[\n  {\n    \"id\": \"mine\",\n    \"display_name\": \"Neu\",\n    \"category\": \"custom\",\n"
              "    \"short_description\": \"\",\n    \"prompt\": \"P3\"\n  }\n]\n");
}

TEST_F(TempConfig, SaveBodiesThatAreNotPresetsAreRefused) {
    const RolePresetCatalogue catalogue(dir);
    // The bodies cover a non-string prompt, a null category (rejected rather than defaulted), a
    // missing display_name, a whitespace-only id and an id containing a slash. Each must raise
    // PresetValidationError with exactly this message.
    const std::pair<json, std::string> cases[] = {
        {{{"id", "a"}, {"display_name", "A"}, {"prompt", 5}}, "prompt must be a string"},
        {{{"id", "a"}, {"display_name", "A"}, {"prompt", "p"}, {"category", nullptr}}, "category must be a string"},
        {{{"id", "a"}, {"prompt", "p"}}, "Missing required fields: display_name"},
        {{{"id", "  "}, {"display_name", "A"}, {"prompt", "p"}}, "id must not be blank"},
        {{{"id", "a/b"}, {"display_name", "A"}, {"prompt", "p"}}, "id must not contain '/'"},
    };
    for (const auto& [body, message] : cases) {
        try {
            catalogue.save_user_preset(body);
            // Reached only if the save returned normally; the offending body is recorded as a
            // failure.
            ADD_FAILURE() << body.dump();
        } catch (const PresetValidationError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // No rejected save may create the user file, not even an empty one.
    EXPECT_FALSE(fs::exists(dir / "user_role_presets.json"));
}

TEST_F(TempConfig, AnUnusableEntryHidesOnlyItselfAndSurvivesRewrites) {
    // The file mixes one valid entry, an entry whose prompt is a number, and a bare number that is
    // not an object.
    write("user_role_presets.json",
          R"([{"id": "good", "display_name": "G", "prompt": "p"}, {"id": "bad", "display_name": "B", "prompt": 7}, 3])");
    const RolePresetCatalogue catalogue(dir);
    // On reading, entries that are not valid presets are skipped, so only "good" remains.
    const auto user = catalogue.user_presets();
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0].id, "good");
    catalogue.save_user_preset({{"id", "new"}, {"display_name", "N"}, {"prompt", "q"}});
    // A save rewrites the file but keeps the skipped entries at their positions, appending the new
    // preset at the end. User data is never dropped just because it cannot be read.
    const json stored = json::parse(read("user_role_presets.json"));
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[1]["prompt"], 7);
    EXPECT_EQ(stored[2], 3);
    EXPECT_EQ(stored[3]["id"], "new");
}

TEST_F(TempConfig, AnUnparseableFileHidesUserPresetsAndIsNeverReplaced) {
    // The content is not valid JSON, so no user preset can be read from it.
    const std::string broken = "[{\"id\": \"a\", \"display_name\": \"A\", \"prompt\": \"p\"},\n  oops";
    write("user_role_presets.json", broken);
    const RolePresetCatalogue catalogue(dir);
    // Built-ins are still listed; only the user presets disappear.
    EXPECT_EQ(catalogue.list_presets().size(), 118u);
    // Save and delete both refuse with UserPresetFileUnreadable instead of overwriting the file.
    // The read below confirms it is byte for byte unchanged.
    EXPECT_THROW(catalogue.save_user_preset({{"id", "b"}, {"display_name", "B"}, {"prompt", "q"}}),
                 UserPresetFileUnreadable);
    EXPECT_THROW(catalogue.delete_user_preset("a"), UserPresetFileUnreadable);
    EXPECT_EQ(read("user_role_presets.json"), broken);
}

// ---- Directives

TEST(Directives, BuiltinsInCatalogueOrder) {
    const auto builtins = builtin_directive_presets();
    std::vector<std::string> rows;
    for (const DirectivePreset& d : builtins) {
        // One "id category kind" row per directive, so a single vector comparison pins order,
        // category and kind together.
        rows.push_back(d.id + " " + d.category + " " + std::string(directive_kind_name(d.kind)));
        // Equality makes the check two-way: every addon label starts with "+ ", and no primary
        // label does.
        EXPECT_EQ(d.kind == DirectiveKind::addon, d.label.starts_with("+ ")) << d.id;
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "lang_de language primary", "lang_en language primary", "lang_bilingual language primary",
                        "audience_expert audience primary", "audience_executive audience primary",
                        "audience_layperson audience primary", "audience_addon_exec_summary audience addon",
                        "audience_addon_lay_section audience addon", "format_bullets format primary",
                        "format_prose format primary", "format_mixed format primary",
                        "format_addon_bullet_summary format addon", "epistemic_confidence epistemic primary",
                        "epistemic_worst_case epistemic primary", "epistemic_flag_speculation epistemic primary",
                        "scope_eu scope primary", "scope_us scope primary", "scope_global scope primary",
                        "scope_addon_eu_us_comparison scope addon", "ethics_medical_disclaimer ethics primary",
                        "ethics_legal_disclaimer ethics primary"}));
    EXPECT_EQ(directive_preset_json(builtins[0]).dump(),
              R"({"id":"lang_de","category":"language","kind":"primary","label":"Auf Deutsch antworten",)"
              R"("short_description":"Alle Ausgaben auf Deutsch. Phase-5-Synthese in grammatikalischem Deutsch.",)"
              R"("text":"Respond in German. Use precise German technical vocabulary where appropriate. Phase 5 )"
              R"(consensus synthesis must be in grammatically complete German."})");
    // Index 19 is ethics_medical_disclaimer, per the row list above.
    EXPECT_EQ(builtins[19].short_description,
              "Jede konkrete medizinische Empfehlung als 'mit Arzt absprechen' rahmen.");
}

TEST_F(TempConfig, SelectionRules) {
    const DirectiveCatalogue catalogue(dir);
    // An empty message means the selection must pass. Otherwise validate_selection must throw
    // DirectiveSelectionError naming one category and its offending ids sorted alphabetically;
    // lang_en and lang_bilingual, for example, are reported as "lang_bilingual, lang_en". Addons
    // beside a single primary, a repeated id and an unknown id all pass. The epistemic and ethics
    // case shows that several primaries are accepted in those categories.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"lang_de", "lang_en"}, "Category 'language' accepts only one primary choice; received: lang_de, lang_en"},
        {{"audience_expert", "audience_addon_exec_summary", "audience_addon_lay_section"}, ""},
        {{"audience_layperson", "audience_expert"},
         "Category 'audience' accepts only one primary choice; received: audience_expert, audience_layperson"},
        {{"epistemic_confidence", "epistemic_worst_case", "epistemic_flag_speculation", "ethics_medical_disclaimer",
          "ethics_legal_disclaimer"},
         ""},
        {{"lang_de", "lang_de", "stale_id"}, ""},
        // Two categories broken: language is named before scope and format.
        {{"scope_eu", "scope_us", "format_prose", "format_bullets", "lang_en", "lang_bilingual"},
         "Category 'language' accepts only one primary choice; received: lang_bilingual, lang_en"},
        {{"scope_eu", "scope_us", "format_prose", "format_bullets"},
         "Category 'format' accepts only one primary choice; received: format_bullets, format_prose"},
    };
    for (const auto& [ids, message] : cases) {
        try {
            catalogue.validate_selection(ids);
            // If validation passes where an error was expected, comparing the message with ""
            // fails that case.
            EXPECT_EQ(message, "");
        } catch (const DirectiveSelectionError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST_F(TempConfig, UserDirectivesAreAlwaysPrimary) {
    const DirectiveCatalogue catalogue(dir);
    // The body asks for kind addon, yet the stored preset, in memory and in the file, is primary.
    // That is why lang_fr beside lang_en is then refused as two language primaries.
    const DirectivePreset saved = catalogue.save_user_preset(
        {{"id", "lang_fr"}, {"label", "Französisch"}, {"text", "Respond in French."}, {"category", "language"},
         {"kind", "addon"}});
    EXPECT_EQ(saved.kind, DirectiveKind::primary);
    EXPECT_EQ(json::parse(read("user_directive_presets.json"))[0]["kind"], "primary");
    EXPECT_THROW(catalogue.validate_selection({"lang_fr", "lang_en"}), DirectiveSelectionError);
    // A directive saved without a category is put in "custom".
    EXPECT_EQ(catalogue.save_user_preset({{"id", "c"}, {"label", "C"}, {"text", "t"}}).category, "custom");
    // 21 built-ins plus the two user directives make 23.
    EXPECT_EQ(catalogue.list_presets().size(), 23u);
}

TEST_F(TempConfig, LanguageAndResolution) {
    // In both mixed lists, the expected language matches the first language id in the list.
    // Non-language ids are ignored, and a list without a language id yields nullopt.
    EXPECT_EQ(detect_session_language({"format_prose", "lang_bilingual", "lang_de"}),
              "German (with English technical terms in parentheses)");
    EXPECT_EQ(detect_session_language({"lang_de"}), "German");
    EXPECT_EQ(detect_session_language({"lang_en", "lang_de"}), "English");
    EXPECT_EQ(detect_session_language({"format_prose"}), std::nullopt);

    const DirectiveCatalogue catalogue(dir);
    // Known ids resolve to their built-in text in order, a repeated id included, while the unknown
    // "gone" is skipped. Custom texts are appended after trimming, and those that are empty after
    // trimming are dropped, giving 2 + 1 = 3 entries.
    const auto texts = catalogue.resolve({"lang_de", "gone", "lang_de"}, {"  Be brief.  ", "   ", ""});
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_TRUE(texts[0].starts_with("Respond in German."));
    EXPECT_EQ(texts[2], "Be brief.");
}

TEST(DirectiveBlock, AppendedToEverySeatWithIndentedContinuations) {
    // Two default seats; only their role text matters to the block.
    std::vector<PanelMemberConfig> panel(2);
    panel[0].role = "Role one\n\n";
    panel[1].role = "Role two";
    // The whitespace-only directive is dropped, leaving two bullets. The continuation line of a
    // multi-line directive is indented four spaces to sit under its "  - " bullet.
    const auto applied = apply_directives_to_panel(panel, {"First\nsecond line", "  ", "Third"});
    const std::string block =
        "SESSION DIRECTIVES (binding for every phase, additional to your role):\n"
        "  - First\n"
        "    second line\n"
        "  - Third";
    // A role that already ends in a blank line gets no extra separator, while "Role two" gets
    // "\n\n" added before the block.
    EXPECT_EQ(applied[0].role, "Role one\n\n" + block);
    EXPECT_EQ(applied[1].role, "Role two\n\n" + block);
    // An empty directive list leaves the role unchanged. Since this call reuses panel, it also
    // shows that the earlier call returned a modified copy and left its input intact.
    EXPECT_EQ(apply_directives_to_panel(panel, {})[0].role, "Role one\n\n");
}

}  // namespace
}  // namespace qv

// The outbound gate: each pattern on German text (Unicode cases included), no false hits on ids and
// printed numbers, the literal search, refusals with labels only, the audit entry and the clause.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "backend/audit/audit_log.hpp"
#include "backend/identity/ulid.hpp"
#include "backend/privacy/mapping_store.hpp"
#include "backend/privacy/outbound_gate.hpp"
#include "backend/storage/atomic_file.hpp"
#include "backend/util/env.hpp"

namespace qv::privacy {
namespace {

// Keeps the labels in hit order so comparisons also check the order of hits.
std::vector<std::string> labels_of(const std::vector<GateHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.label);
    return out;
}

TEST(GatePatterns, GermanTextTable) {
    struct Case {
        std::string text;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases{
        {"Bitte an jördis.müller@kanzlei-weiß.de schreiben", {"email"}},
        {"IBAN DE89 3704 0044 0532 0130 00 bitte", {"iban"}},
        {"IBAN DE89\u00a03704\u00a00044\u00a00532\u00a00130\u00a000", {"iban"}},
        {"IBAN DE89370400440532013000.", {"iban"}},
        {"Tel. +49 30 1234567", {"phone_de"}},
        {"Tel. 0711/1234567", {"phone_de"}},
        {"Tel. 0171-98765432", {"phone_de"}},
        {"Wohnhaft in 74613 Öhringen", {"addr_plz_city"}},
        {"Postfach 80331 München-Mitte", {"addr_plz_city"}},
        {"Karte 4111 1111 1111 1111 belastet", {"credit_card"}},
        {"Karte 4111-1111-1111-1111", {"credit_card"}},
        {"PERSON_01 und ORG_02 streiten über § 280 BGB", {}},
        {"BGH V ZR 123/22 und 2024 in Berlin", {}},
    };
    for (const auto& c : cases) {
        // A grouped IBAN also holds phone- and card-shaped digit groups; the first label is the shape.
        auto labels = labels_of(pattern_hits(c.text));
        // For IBAN cases only the first label is compared, since the later phone and card hits
        // from the same digits are expected noise.
        if (!c.labels.empty() && c.labels.front() == "iban") labels.resize(std::min<std::size_t>(labels.size(), 1));
        EXPECT_EQ(labels, c.labels) << c.text;
    }
}

// A ULID of random characters throughout (fresh ids from new_id differ only in their last digits).
std::string random_ulid(std::mt19937_64& rng) {
    // The ULID alphabet of 32 characters; the first character is drawn from only its first eight
    // so the 26-character id stays within the standard's 128-bit range.
    static constexpr std::string_view ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string id(26, '0');
    id[0] = ALPHABET[rng() % 8];
    for (std::size_t i = 1; i < id.size(); ++i) id[i] = ALPHABET[rng() % 32];
    return id;
}

TEST(GatePatterns, NoHitOnIdsAndPrintedNumbers) {
    // A fixed seed keeps the 100000 generated lines identical on every run, so any false hit can
    // be reproduced.
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::size_t hits = 0;
    for (int i = 0; i < 100000; ++i) {
        // Each line mixes two ids with doubles printed at default, 16-decimal, scaled and general
        // precision to cover long digit runs and exponents.
        const std::string line = fmt::format("message {} scored {} ({:.16f}, {}, {:.17g}) id={}", random_ulid(rng),
                                             unit(rng), unit(rng), unit(rng) * 1e6, unit(rng) * 1e-3, random_ulid(rng));
        if (!pattern_hits(line).empty()) {
            ++hits;
            // Only the first four offending lines are reported to keep the output short; the final
            // count still covers all of them.
            if (hits < 5) ADD_FAILURE() << line << " -> " << pattern_hits(line).front().label;
        }
    }
    EXPECT_EQ(hits, 0u);
}

TEST(OriginalsIndex, FindsSubstringsButNotInsidePlaceholders) {
    const OriginalsIndex index({"Roth", "12", "Kanzlei Weiß"});
    EXPECT_EQ(index.first_in("Herr Rothmann kam"), "Roth");  // exact substring, no word boundary
    // Digits that are part of a placeholder token such as PERSON_12 do not count as the original
    // "12", but the same digits standing alone do.
    EXPECT_FALSE(index.first_in("PERSON_12 sprach mit ORG_12"));
    EXPECT_EQ(index.first_in("PERSON_12 zahlte 12 Euro"), "12");
    EXPECT_EQ(index.first_in("die Kanzlei Weiß"), "Kanzlei Weiß");
}

TEST(ScanPayload, StringsOnlyKeysAndNumbersSkipped) {
    const OriginalsIndex index({"Anna Roth"});
    const json payload{{"system", "Du bist PERSON_01."},
                       {"messages", json::array({json{{"role", "user"}, {"content", "Anna Roth, anna@roth.de"}}})},
                       {"Anna Roth", 4111111111111111LL}};
    EXPECT_EQ(labels_of(scan_payload(payload, index)), (std::vector<std::string>{"email", "real_name"}));
    // With the third argument false the pattern scan is off and only the literal originals search
    // reports.
    EXPECT_EQ(labels_of(scan_payload(payload, index, false)), (std::vector<std::string>{"real_name"}));
    // The summary counts hits per label in order of first appearance, joined with commas and
    // written with a multiplication sign.
    EXPECT_EQ(summarize_hits({{"email", "a"}, {"real_name", "b"}, {"real_name", "c"}}), "email \u00d71, real_name \u00d72");
}

class GateSession : public ::testing::Test {
protected:
    // Every test gets a fresh session id with privacy mode on, so audit entries and mapping files
    // of one test never mix with another's.
    void SetUp() override {
        id_ = new_id();
        store_.create_session(json{{"id", id_}, {"mandatsmodus", true}, {"topic", "PERSON_01"}});
    }
    Persistence store_;
    std::string id_;
};

TEST_F(GateSession, BlocksWithLabelsOnlyAndAuditsTheHits) {
    PrivacyMapping mapping = PrivacyMapping::empty();
    mapping.add_entity("Anna Roth", "PERSON");
    // Storing the mapping makes "Anna Roth" one of the originals the gate searches for in outgoing
    // payloads.
    save_stored_mapping(store_, id_, mapping);
    const json payload{{"system", "s"}, {"messages", json::array({json{{"content", "Anna Roth: anna@roth.de"}}})}};
    try {
        scan_outbound_or_raise(store_, payload, id_, "anthropic_chat/seat");
        FAIL() << "not blocked";
    } catch (const MandatsmodusLeakError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("Hits: email \u00d71, real_name \u00d71."), std::string::npos) << message;
        // The refusal message carries only labels and counts, never the matched text, while the
        // audit entry below keeps each label with its value.
        EXPECT_EQ(message.find("Anna"), std::string::npos);
        EXPECT_EQ(message.find("roth.de"), std::string::npos);
    }
    const auto entries = AuditLog(store_).read(id_);
    ASSERT_FALSE(entries.empty());
    const json& data = entries.back()["data"];
    EXPECT_EQ(entries.back()["event_type"], "mandatsmodus.outbound_blocked");
    EXPECT_EQ(data["hits"], json::array({"email: anna@roth.de", "real_name: Anna Roth"}));
    EXPECT_EQ(data["source"], "anthropic_chat/seat");
    // Placeholders alone pass the gate once the session's mapping is readable.
    EXPECT_NO_THROW(scan_outbound_or_raise(store_, json{{"content", "PERSON_01 und ORG_02"}}, id_, "x"));
}

TEST_F(GateSession, UnreadableOrPlainMappingBlocksEverything) {
    // A plain table beside an encrypted session record was not written by this program.
    write_file_atomic(store_.privacy_mapping_path(id_), R"({"version": 1, "entities": {}})");
    // A mapping file stored unencrypted is refused outright, even though the payload holds nothing
    // sensitive.
    EXPECT_THROW(scan_outbound_or_raise(store_, json{{"content", "harmlos"}}, id_, "x"), MandatsmodusLeakError);
    write_file_atomic(store_.privacy_mapping_path(id_), store_.encrypt("{not json"));
    try {
        scan_outbound_or_raise(store_, json{{"content", "harmlos"}}, id_, "x");
        FAIL() << "not blocked";
    } catch (const MandatsmodusLeakError& error) {
        // An encrypted mapping that is not valid JSON blocks every payload and is reported under
        // its own label.
        EXPECT_NE(std::string(error.what()).find("mapping_unreadable \u00d71"), std::string::npos);
    }
}

TEST_F(GateSession, OutsidePrivacyModeOrUnknownSessionPasses) {
    store_.update_session(id_, json{{"mandatsmodus", false}});
    write_file_atomic(store_.privacy_mapping_path(id_), "garbage");
    // With privacy mode off the gate neither reads the broken mapping nor scans, so an email
    // address passes.
    EXPECT_NO_THROW(scan_outbound_or_raise(store_, json{{"c", "anna@roth.de"}}, id_, "x"));
    EXPECT_NO_THROW(scan_outbound_or_raise(store_, json{{"c", "anna@roth.de"}}, new_id(), "x"));
    // An unknown session id and an empty id also pass without scanning.
    EXPECT_NO_THROW(scan_outbound_or_raise(store_, json{{"c", "anna@roth.de"}}, "", "x"));
    EXPECT_EQ(inject_mandatsmodus_clause(store_, id_, "System."), "System.");
}

TEST_F(GateSession, ClauseAppendedOnceInPrivacyMode) {
    const std::string once = inject_mandatsmodus_clause(store_, id_, "System prompt.  \n");
    // Trailing whitespace of the prompt is trimmed and the clause follows after a blank line.
    EXPECT_TRUE(once.starts_with("System prompt.\n\nMANDATSMODUS PROTOCOL (binding"));
    EXPECT_TRUE(once.ends_with("abort the session."));
    EXPECT_NE(once.find("``[MANDATE_VIOLATION]``"), std::string::npos);
    // Injecting into an already extended prompt returns it unchanged, so repeated calls never
    // stack the clause.
    EXPECT_EQ(inject_mandatsmodus_clause(store_, id_, once), once);
}

}  // namespace
}  // namespace qv::privacy

// Session-level privacy operations: the per-session lock, concurrent pseudonymisations of one
// session, documents (text and image), client texts and sent tables.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "backend/identity/ulid.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/privacy/mapping_store.hpp"
#include "backend/privacy/session_lock.hpp"
#include "backend/privacy/session_privacy.hpp"
#include "backend/storage/atomic_file.hpp"
#include "tests/fakes/pseudonymizer_fake.hpp"
#include "tests/support/run_awaitable.hpp"
#include "backend/util/env.hpp"

namespace qv::privacy {
namespace {

TEST(SessionLock, SerialisesHoldersOfOneSessionOnly) {
    asio::io_context ioc{1};
    std::vector<std::string> order;
    auto holder = [&](std::string session, std::string name, int yields) -> awaitable<void> {
        SessionLockGuard guard = co_await lock_session(session);
        order.push_back(name + "+");
        for (int i = 0; i < yields; ++i) co_await asio::post(ioc, asio::use_awaitable);
        order.push_back(name + "-");
    };
    asio::co_spawn(ioc, holder("s1", "a", 3), asio::detached);
    asio::co_spawn(ioc, holder("s1", "b", 1), asio::detached);
    asio::co_spawn(ioc, holder("s2", "c", 1), asio::detached);
    ioc.run();
    // b waits for a; c (another session) runs meanwhile.
    EXPECT_EQ(order, (std::vector<std::string>{"a+", "c+", "c-", "a-", "b+", "b-"}));
    static_assert(!std::is_copy_constructible_v<SessionLockGuard>);
}

class SessionPrivacy : public ::testing::Test {
protected:
    void SetUp() override {
        qv::set_env("QUORVANE_MISTRAL_BASE_URL", fake_.base_url());
        qv::set_env("MISTRAL_API_KEY", "test-mistral-key");
        id_ = new_id();
        store_.create_session(json{{"id", id_}, {"mandatsmodus", true}});
    }
    void TearDown() override {
        qv::set_env("QUORVANE_MISTRAL_BASE_URL", std::nullopt);
        qv::set_env("MISTRAL_API_KEY", std::nullopt);
    }
    ScopedRetryWaitScale no_waits_{0.0};
    fakes::PseudonymizerFake fake_;
    Persistence store_;
    std::string id_;
};

TEST_F(SessionPrivacy, ConcurrentUploadsAndInterruptLoseNoEntity) {
    fake_.seed("Anna Roth", "PERSON");
    fake_.seed("Bernd Kurz", "PERSON");
    fake_.seed("Clara Berg", "PERSON");
    fake_.set_delay(std::chrono::milliseconds(30));
    asio::io_context ioc{1};
    std::vector<std::future<PseudonymisedDocument>> uploads;
    uploads.push_back(asio::co_spawn(ioc, pseudonymise_document(store_, id_, "a.txt", "Brief von Anna Roth", "text/plain"),
                                     asio::use_future));
    uploads.push_back(asio::co_spawn(ioc, pseudonymise_document(store_, id_, "b.txt", "Brief von Bernd Kurz", "text/plain"),
                                     asio::use_future));
    auto interrupt = asio::co_spawn(ioc, pseudonymise_for_session(store_, id_, {"Frag Clara Berg"}), asio::use_future);
    ioc.run();
    const std::string a = uploads[0].get().text, b = uploads[1].get().text, c = interrupt.get().texts[0];
    EXPECT_EQ(a, "Brief von PERSON_01");
    EXPECT_EQ(b, "Brief von PERSON_02");
    EXPECT_EQ(c, "Frag PERSON_03");
    const PrivacyMapping stored = load_mapping_or_throw(store_, id_);
    EXPECT_EQ(stored.entities().size(), 3u);
}

TEST_F(SessionPrivacy, ImageDocumentIsReadThenPseudonymisedWithItsName) {
    fake_.seed("Anna Roth", "PERSON");
    const std::string jpeg = "\xff\xd8 jpeg bytes";
    fake_.seed_image(jpeg, "Rechnung an Anna Roth");
    const auto doc = test::run(pseudonymise_document(store_, id_, "Anna Roth Rechnung.jpg", jpeg, "image/jpeg"));
    EXPECT_EQ(doc.name, "PERSON_01 Rechnung.jpg");
    EXPECT_EQ(doc.text, "Rechnung an PERSON_01");
    EXPECT_EQ(doc.mime, "text/plain");
}

TEST_F(SessionPrivacy, FailuresStoreNothingAndUnreadableTableIsNeverRenumbered) {
    fake_.seed("Anna Roth", "PERSON");
    fake_.mistral().push(fakes::VendorScript::reject_key());
    EXPECT_THROW(test::run(pseudonymise_for_session(store_, id_, {"Anna Roth"})), PseudonymizerUnavailable);
    EXPECT_EQ(load_stored_mapping(store_, id_).state, StoredMapping::State::missing);

    write_file_atomic(store_.privacy_mapping_path(id_), store_.encrypt("{broken"));
    EXPECT_THROW(test::run(pseudonymise_for_session(store_, id_, {"Anna Roth"})), PrivacyMappingUnreadable);
}

TEST(ClientTexts, MappedThenCheckedWithLabelsOnly) {
    PrivacyMapping mapping = PrivacyMapping::empty();
    mapping.add_entity("Anna Roth", "PERSON");
    EXPECT_EQ(check_client_texts(mapping, {{"topic", "Fall Anna Roth"}, {"goal", "PERSON_01 beraten"}}),
              (std::vector<std::string>{"Fall PERSON_01", "PERSON_01 beraten"}));
    try {
        check_client_texts(mapping, {{"topic", "ok"}, {"goal", "Mail an anna@roth.de, Tel. 0711/1234567"}});
        FAIL() << "not refused";
    } catch (const UnsanitizedTextError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("goal (email \u00d71, phone_de \u00d71)"), std::string::npos) << message;
        EXPECT_EQ(message.find("roth.de"), std::string::npos);
    }
}

TEST(SentMapping, MergesOrNamesConflictingPlaceholders) {
    PrivacyMapping stored = PrivacyMapping::empty();
    stored.add_entity("Anna Roth", "PERSON");
    PrivacyMapping sent = PrivacyMapping::empty();
    sent.register_placeholder("Bernd Kurz", "PERSON_02");
    EXPECT_EQ(merge_sent_mapping(stored, sent).entities().size(), 2u);
    PrivacyMapping clash = PrivacyMapping::empty();
    clash.register_placeholder("Bernd Kurz", "PERSON_01");
    try {
        merge_sent_mapping(stored, clash);
        FAIL() << "no conflict";
    } catch (const PrivacyMappingConflict& error) {
        EXPECT_NE(std::string(error.what()).find("PERSON_01"), std::string::npos);
        EXPECT_EQ(std::string(error.what()).find("Bernd"), std::string::npos);
    }
}

}  // namespace
}  // namespace qv::privacy

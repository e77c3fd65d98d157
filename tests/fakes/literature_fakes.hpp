// Loopback fakes of NCBI's E-utilities (ESearch answering JSON, EFetch answering PubMed XML) and of
// arXiv's Atom query API. Both record every request; tests read the timestamps of their exchanges.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.hpp"

namespace qv::fakes {

// Two PubMed articles: one with a labelled, structured abstract, italics in its title and a DOI; one
// by a collective author only, dated by MedlineDate. The text of the second article's abstract holds
// an external entity reference declared in the document's DTD, which must stay literal.
extern const char* const PUBMED_ARTICLES_XML;

class NcbiFake {
public:
    NcbiFake();

    std::string base_url() const { return server_.base_url(); }
    // ESearch answers these ids (default: the two articles of PUBMED_ARTICLES_XML).
    void set_ids(std::vector<std::string> ids);
    // EFetch answers this XML (default: PUBMED_ARTICLES_XML).
    void set_records(std::string xml);
    FakeServer& server() { return server_; }
    std::vector<FakeRequest> requests() const { return server_.requests(); }
    std::vector<FakeExchange> exchanges() const { return server_.exchanges(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> ids_;
    std::string records_;
    FakeServer server_;  // last: its thread stops before the state above goes away
};

// One arXiv entry with a pdf link and a primary category, one without either.
extern const char* const ARXIV_FEED_XML;

class ArxivFake {
public:
    ArxivFake();

    std::string base_url() const { return server_.base_url(); }
    void set_feed(std::string xml);
    FakeServer& server() { return server_; }
    std::vector<FakeRequest> requests() const { return server_.requests(); }

private:
    mutable std::mutex mutex_;
    std::string feed_;
    FakeServer server_;
};

}  // namespace qv::fakes

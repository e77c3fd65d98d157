// The NCBI and arXiv fakes and their fixture documents.
#include "tests/fakes/literature_fakes.hpp"

#include <nlohmann/json.hpp>

namespace qv::fakes {

const char* const PUBMED_ARTICLES_XML = R"(<?xml version="1.0"?>
<!DOCTYPE PubmedArticleSet [
  <!ENTITY xxe SYSTEM "file:///etc/hostname">
]>
<PubmedArticleSet>
  <PubmedArticle>
    <MedlineCitation Status="MEDLINE">
      <PMID Version="1">11111111</PMID>
      <Article>
        <Journal><Title>Journal of Tests</Title><JournalIssue><PubDate><Year>2021</Year></PubDate></JournalIssue></Journal>
        <ArticleTitle>Effects of <i>Escherichia coli</i> on CO<sub>2</sub> levels</ArticleTitle>
        <Abstract>
          <AbstractText Label="BACKGROUND">Bacteria <i>matter</i>.</AbstractText>
          <AbstractText Label="RESULTS">Levels rose by 10<sup>3</sup>.</AbstractText>
        </Abstract>
        <AuthorList>
          <Author><LastName>Smith</LastName><ForeName>Jane</ForeName><Initials>J</Initials></Author>
          <Author><LastName>Doe</LastName><Initials>AB</Initials></Author>
          <Author><CollectiveName>The Test Group</CollectiveName></Author>
        </AuthorList>
      </Article>
      <CommentsCorrectionsList><CommentsCorrections><PMID>99999999</PMID></CommentsCorrections></CommentsCorrectionsList>
    </MedlineCitation>
    <PubmedData><ArticleIdList>
      <ArticleId IdType="pubmed">11111111</ArticleId>
      <ArticleId IdType="doi">10.1000/test.1</ArticleId>
    </ArticleIdList></PubmedData>
  </PubmedArticle>
  <PubmedArticle>
    <MedlineCitation>
      <PMID>22222222</PMID>
      <Article>
        <Journal><Title>Annals of Fixtures</Title><JournalIssue><PubDate><MedlineDate>1998 Jan-Feb</MedlineDate></PubDate></JournalIssue></Journal>
        <ArticleTitle>A collective study</ArticleTitle>
        <Abstract><AbstractText>Host: &xxe;</AbstractText></Abstract>
        <AuthorList><Author><CollectiveName>Consortium</CollectiveName></Author></AuthorList>
      </Article>
    </MedlineCitation>
  </PubmedArticle>
  <PubmedArticle><MedlineCitation><Article><ArticleTitle>No id</ArticleTitle></Article></MedlineCitation></PubmedArticle>
</PubmedArticleSet>
)";

const char* const ARXIV_FEED_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <title>ArXiv Query</title>
  <id>http://arxiv.org/api/query-id</id>
  <entry>
    <id>http://arxiv.org/abs/2401.00001v2</id>
    <published>2024-01-02T10:00:00Z</published>
    <title>Attention Is
  Still All You Need</title>
    <summary>  We revisit attention.
</summary>
    <author><name>Ada Lovelace</name></author>
    <author><name>Alan Turing</name></author>
    <link href="http://arxiv.org/abs/2401.00001v2" rel="alternate" type="text/html"/>
    <link title="pdf" href="http://arxiv.org/pdf/2401.00001v2" rel="related" type="application/pdf"/>
    <arxiv:primary_category term="cs.LG" scheme="http://arxiv.org/schemas/atom"/>
  </entry>
  <entry>
    <id>http://arxiv.org/abs/2402.00002v1</id>
    <published>2024-02-03T00:00:00Z</published>
    <title>Solo work</title>
    <summary>One author.</summary>
    <author><name>Emmy Noether</name></author>
  </entry>
  <entry><title>No id</title></entry>
</feed>
)";

NcbiFake::NcbiFake() : ids_{"11111111", "22222222"}, records_(PUBMED_ARTICLES_XML) {
    server_.handle("GET", "/entrez/eutils/esearch.fcgi", [this](const FakeRequest&) {
        std::lock_guard lock(mutex_);
        nlohmann::ordered_json body = {
            {"header", {{"type", "esearch"}}},
            {"esearchresult", {{"count", std::to_string(ids_.size())}, {"idlist", ids_}}}};
        return FakeReply::json(200, body.dump());
    });
    server_.handle("GET", "/entrez/eutils/efetch.fcgi", [this](const FakeRequest&) {
        std::lock_guard lock(mutex_);
        return FakeReply::text(200, records_, "text/xml; charset=UTF-8");
    });
}

void NcbiFake::set_ids(std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    ids_ = std::move(ids);
}

void NcbiFake::set_records(std::string xml) {
    std::lock_guard lock(mutex_);
    records_ = std::move(xml);
}

ArxivFake::ArxivFake() : feed_(ARXIV_FEED_XML) {
    server_.handle("GET", "/api/query", [this](const FakeRequest&) {
        std::lock_guard lock(mutex_);
        return FakeReply::text(200, feed_, "application/atom+xml; charset=UTF-8");
    });
}

void ArxivFake::set_feed(std::string xml) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(xml);
}

}  // namespace qv::fakes

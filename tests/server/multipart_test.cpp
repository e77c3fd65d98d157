// Tests of the multipart/form-data parser.
#include <gtest/gtest.h>

#include "backend/server/multipart.hpp"

namespace qv {
namespace {

TEST(Multipart, SplitsFieldsAndFilesByteForByte) {
    const std::string binary("%PDF\r\n--X not a boundary\r\n\x00\xff", 28);
    const std::string body =
        std::string("preamble\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"mode\"\r\n"
        "\r\n"
        "append\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"a;b \\\"q\\\".pdf\"\r\n"
        "Content-Type: application/pdf\r\n"
        "\r\n") +
        binary +
        "\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"doc\"; filename=\"x.txt\"; filename*=UTF-8''%C3%BCber.txt\r\n"
        "\r\n"
        "\r\n"
        "--XyZ--\r\n";
    auto parts = parse_multipart(body, "multipart/form-data; boundary=\"XyZ\"");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "mode");
    EXPECT_EQ(parts[0].data, "append");
    EXPECT_FALSE(parts[0].filename);
    EXPECT_EQ(parts[0].content_type, "text/plain");
    EXPECT_EQ(parts[1].filename, "a;b \"q\".pdf");
    EXPECT_EQ(parts[1].content_type, "application/pdf");
    EXPECT_EQ(parts[1].data, binary);
    EXPECT_EQ(parts[2].filename, "\xC3\xBC" "ber.txt");
    EXPECT_EQ(parts[2].data, "");
    EXPECT_EQ(find_part(parts, "file"), &parts[1]);
    EXPECT_EQ(find_part(parts, "none"), nullptr);
}

TEST(Multipart, RefusesOtherTypesAndBrokenBodies) {
    const char* type = "multipart/form-data; boundary=b";
    const std::string no_end = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\ndata";
    const std::string no_disposition = "--b\r\nContent-Type: text/plain\r\n\r\ndata\r\n--b--";
    const std::string no_name = "--b\r\nContent-Disposition: form-data\r\n\r\ndata\r\n--b--";
    const std::string no_boundary_line = "just text";
    for (const auto& body : {no_end, no_disposition, no_name, no_boundary_line}) {
        try {
            parse_multipart(body, type);
            ADD_FAILURE() << body;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.detail(), "Malformed multipart body");
        }
    }
    EXPECT_THROW(parse_multipart("", "application/json"), ApiError);
    EXPECT_FALSE(multipart_boundary("multipart/form-data"));
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=utf-8; boundary=abc"), "abc");
}

}  // namespace
}  // namespace qv

#include "basictools/LogText.h"

#include <gtest/gtest.h>

using Velmora::QuotedPath;
using Velmora::WithoutUserInfo;

TEST(LogText, QuotedPathEscapesQuotesAndAmpersands)
{
    EXPECT_EQ(QuotedPath(""), "\"\"");
    EXPECT_EQ(QuotedPath("/a \"b\" & c"), "\"/a &\"b&\" && c\"");
}

TEST(LogText, WithoutUserInfoDropsOnlyTheAuthoritysCredentials)
{
    const struct
    {
        const char* url;
        const char* expected;
    } cases[] = {
        {"http://jane:s3cret@host:8080/x.dmg", "http://host:8080/x.dmg"},
        {"https://jane@host", "https://host"},
        {"http://a:b@c@host/x", "http://host/x"},                             // the last '@' ends it
        {"jane:s3cret@host/x.json", "host/x.json"},                           // no scheme
        {"jane:s3cret@host/x?next=http://a:b@c", "host/x?next=http://a:b@c"}, // "://" in the query
        {"host/x?u=http://a@b", "host/x?u=http://a@b"},
        {"http://host/user@place", "http://host/user@place"}, // '@' in the path
        {"http://host?mail=a@b", "http://host?mail=a@b"},
        {"http:///path@x", "http:///path@x"}, // empty authority
        {"/path@x", "/path@x"},
        {"", ""},
        {"@", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WithoutUserInfo(c.url), c.expected) << c.url;
}

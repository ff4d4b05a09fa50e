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
        // Passwords typed with characters that would end the authority.
        {"http://jane:pa/ss@host/x", "http://host/x"},
        {"http://jane:pa?ss@host/x", "http://host/x"},
        {"http://jane:pa#ss@host/x", "http://host/x"},
        {"https://jane:a/b?c#d@host:8443/x?mail=a@b", "https://host:8443/x?mail=a@b"},
        {"http://jane:pa/s@s@host/x", "http://host/x"},
        {"jane:pa/ss@host/x.json", "host/x.json"},
        {"http://jane:pa/ss@host", "http://host"},
        // A port before the path: the '@' belongs to the path.
        {"http://host:8080/user@place", "http://host:8080/user@place"},
        {"http://[::1]:8080/user@place", "http://[::1]:8080/user@place"},
        {"http://[::1]/user@place", "http://[::1]/user@place"},
        {"http://host:/user@place", "http://host:/user@place"},
        {"http://jane:pa", "http://jane:pa"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WithoutUserInfo(c.url), c.expected) << c.url;
}

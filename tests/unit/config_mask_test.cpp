#include "src/config/mask.hpp"

#include <gtest/gtest.h>

using quelvaron::config::mask_uri_password;
using quelvaron::config::MASK;

TEST(ConfigMask, MaskText) { EXPECT_EQ(MASK, "********"); }

TEST(ConfigMask, UriPasswordTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // No password: unchanged.
        {"postgres://127.0.0.1:5432/quelvaron", "postgres://127.0.0.1:5432/quelvaron"},
        {"http://127.0.0.1:9090", "http://127.0.0.1:9090"},
        {"postgres://user@db.local/app?schema=s", "postgres://user@db.local/app?schema=s"},
        {"postgres://user:@db.local/app", "postgres://user:@db.local/app"},
        {"", ""},
        {"not a url", "not a url"},
        {"http://[::1]:80/a?b=c#d", "http://[::1]:80/a?b=c#d"},
        {"http://host/x?user=a@b.c", "http://host/x?user=a@b.c"},
        // User-info password: masked, the rest as written.
        {"postgres://user:secret@db.local:5433/app?schema=s&sslmode=disable",
         "postgres://user:********@db.local:5433/app?schema=s&sslmode=disable"},
        {"http://AKIA:s3cr%2Ft:x@127.0.0.1:9000?bucket=b", "http://AKIA:********@127.0.0.1:9000?bucket=b"},
        {"postgres://:pw@h", "postgres://:********@h"},
        {"postgres://u:pw@[::1]:5432", "postgres://u:********@[::1]:5432"},
        {"postgres://u:pw@h#frag", "postgres://u:********@h#frag"},
        // Query pairs named password.
        {"postgres://h/db?user=u&password=pw&x=1", "postgres://h/db?user=u&password=********&x=1"},
        {"postgres://h/db?pass%77ord=pw", "postgres://h/db?pass%77ord=********"},
        {"postgres://u:a@h/db?password=b&password=c#password=d",
         "postgres://u:********@h/db?password=********&password=********"},
        {"postgres://h/db?password", "postgres://h/db?password"},
        // Cannot be located reliably: masked whole.
        {"postgres://user:p@ss@host/db", "********"},
        {"postgres://user:pa/ss@host/db", "********"},
        {"postgres://user:pa?ss@host/db", "********"},
        {"postgres://user:pa#ss@host/db", "********"},
        // A password of digits before "?" or "#" looks like a port here, but
        // the database client reads everything up to that "@" as user-info.
        {"postgres://user:123?x@host/db", "********"},
        // A "#" inside a "password" query value is the password's, as the
        // database client reads it.
        {"postgres://u@h/db?password=se#x", "postgres://u@h/db?password=********"},
        {"postgres://h/db?a=1&password=p#q&b=2", "postgres://h/db?a=1&password=********&b=2"},
        {"postgres://h/db?password=p&a=1#frag", "postgres://h/db?password=********&a=1#frag"},
        {"postgres://user:123#x@host/db", "********"},
        {"postgres://user:123?@host", "********"},
        {"postgres://h?u:pw@[x/db", "********"},
        {"user:pw@host", "********"},
        {"host=127.0.0.1 password=pw", "********"},
        {" postgres://u:pw@h", "********"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_uri_password(c.in), c.out) << c.in;
}

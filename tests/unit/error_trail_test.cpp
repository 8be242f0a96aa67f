// The error trail and the three exports that only answer.

#include "dtc/error_trail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/records.h"
#include "corvidu_io.h"

namespace {

// "none" holds from load until the first export other than DTC_Get_Error. The check runs in a
// freshly started copy of this test program (the threadsafe death-test style re-executes the
// binary and runs only this test), so no test that ran before it can change the trail.
TEST(ErrorTrailAtLoad, ReadsNoneAndDTCGetErrorDoesNotChangeIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const char* first = DTC_Get_Error();
            bool none = first != nullptr && std::strcmp(first, "none") == 0;
            const char* second = DTC_Get_Error();
            bool same = second == first && std::strcmp(second, "none") == 0;
            ::_exit(none && same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ErrorTrail, StatusCallsLeaveTheirNames) {
    struct Case {
        const char* name;
        int32_t (*call)();
        int32_t result;
    } cases[] = {
        {"DTC_Get_Status", DTC_Get_Status, DTC_OK},
        {"DTC_IO_Create", DTC_IO_Create, DTC_ERR_REFUSED},
        {"DTC_Get_Status", DTC_Get_Status, DTC_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.call());
        const char* first = DTC_Get_Error();
        EXPECT_STREQ(c.name, first);
        // Fetching the trail never writes it: a second fetch gives the same text in place.
        const char* second = DTC_Get_Error();
        EXPECT_EQ(first, second);
        EXPECT_STREQ(c.name, second);
    }
}

TEST(ErrorTrail, PiecesComposeAsTheExportsWriteThem) {
    IoClient client;
    std::memset(&client, 0, sizeof(client));
    std::snprintf(client.conn_string, sizeof(client.conn_string), "abc");

    // A long trail from an earlier call leaves nothing behind.
    trail_begin("DTC_IO_Open");
    trail_append("::");
    trail_append(std::string(500, 'q').c_str());
    trail_begin("DTC_IO_Send");
    EXPECT_STREQ("DTC_IO_Send", DTC_Get_Error());

    trail_refuse();
    EXPECT_STREQ("DTC_IO_Send:invalid connection parameter", DTC_Get_Error());

    trail_begin("DTC_IO_Send");
    trail_connection(&client);
    EXPECT_STREQ("DTC_IO_Send::abc", DTC_Get_Error());

    trail_begin("DTC_IO_Open");
    trail_append("::");
    trail_append("abc");
    trail_refuse();
    EXPECT_STREQ("DTC_IO_Open::abc:invalid connection parameter", DTC_Get_Error());

    trail_begin("DTC_IO_Get_Feature_Detail");
    trail_connection(&client);
    trail_bad_selector();
    EXPECT_STREQ("DTC_IO_Get_Feature_Detail::abc:invalid function arguments", DTC_Get_Error());

    // The trail grows with long connection-string arguments.
    const std::string long_conn(5000, 'c');
    trail_begin("DTC_IO_Open");
    trail_append("::");
    trail_append(long_conn.c_str());
    EXPECT_EQ("DTC_IO_Open::" + long_conn, std::string(DTC_Get_Error()));
    // The caller reads its own thread's copy, never the process-wide text itself.
    EXPECT_EQ(std::string(trail_text()), std::string(DTC_Get_Error()));
    EXPECT_NE(trail_text(), DTC_Get_Error());
}

TEST(ErrorTrail, ConnectionStringIsReadOnlyWithinItsField) {
    IoClient client;
    std::memset(&client, 0, sizeof(client));
    std::memset(client.conn_string, 'z', sizeof(client.conn_string));  // no zero byte
    trail_begin("DTC_IO_Receive");
    trail_connection(&client);
    EXPECT_EQ("DTC_IO_Receive::" + std::string(sizeof(client.conn_string), 'z'),
              std::string(DTC_Get_Error()));

    trail_begin("DTC_IO_Receive");
    trail_connection(nullptr);
    trail_append(nullptr);
    EXPECT_STREQ("DTC_IO_Receive::", DTC_Get_Error());
    trail_begin(nullptr);
    EXPECT_STREQ("", DTC_Get_Error());
}

}  // namespace

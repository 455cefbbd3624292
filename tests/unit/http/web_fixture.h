// The web door's unit fixture: whole passes of HTTPD over in-memory clients on port 8080,
// each web session's record at rest before every test
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "http/http.h"
#include "tests/unit/door_fixture.h"

template <class F>
class WebDoorTest : public DoorTest<F> {
public:
    static int16_t SERVE() { return HTTPD(); }
    static constexpr uint16_t DOORPORT = 8080;
    static inline const std::string GREETED;   // a web session greets no one

protected:
    static httpmsg *RECORDS()
    {
        static httpmsg records[MAXHTTP];    // each holds its body buffer: kept off the stack
        return records;
    }

    static void SetUpTestSuite() { ASSERT_EQ(HTTPINIT(), 0); }

    // WEBSETUP - the settings afresh with the web door on DOORPORT and sessions web
    // sessions, every session at rest
    static void WEBSETUP(int sessions)
    {
        CONFIGINIT("TONEWIRE.CFG");
        CONFIG.httpport = DOORPORT;
        SMTPSESSIONS = MAXSMTP;
        SNPPSESSIONS = MAXSNPP;
        HTTPSESSIONS = sessions;
        for (int i = 0; i < MAXHTTP; i++) {
            memset(static_cast<void *>(&RECORDS()[i]), 0, sizeof(httpmsg));
            HTTP[i] = &RECORDS()[i];
        }
        DoorTest<F>::CLEARSESSIONS();
    }
};

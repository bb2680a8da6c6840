#pragma once

// A test home with the stand-in backend and the settings and store the
// session reads.

#include "manager/account/account_session.h"
#include "manager/app/config.h"
#include "tests/support/fake_account_backend.h"
#include "tests/support/test_home.h"

#include <memory>

namespace ostrevan::test {

// The account the tests sign in with.
inline constexpr const char* kEmail = "alice@example.test";
inline constexpr const char* kPassword = "pw-secret-1";

class AccountTest : public HomeTest {
protected:
    void SetUp() override { backend = std::make_unique<FakeAccountBackend>(home.path()); }
    void TearDown() override { backend.reset(); }

    static void remember(const std::string& email, const std::string& password) {
        ASSERT_TRUE(update_config([&](Json& s) {
                        s["remember_login_credentials"] = true;
                        s["remembered_login_email"] = email;
                        s["remembered_login_password"] =
                            password;  // legacy: moved into the store on first read
                        // Only a sign-in remembers a login, and it ends an earlier
                        // sign-out's mark.
                        s.erase("account_signed_out");
                    }).ok);
        ASSERT_EQ(load_remembered_login().password, qstr(password));
    }
    static void store(const std::string& access, const std::string& refresh) {
        ASSERT_TRUE(_save_session(qstr(access), qstr(refresh)).ok);
    }

    std::unique_ptr<FakeAccountBackend> backend;
};

}  // namespace ostrevan::test

/*
 * Tests the access table built by build_access_grants and the permission checks that read it. The
 * table grants six host commands, each exactly once, to local callers in the window labelled main,
 * with nothing refused and no scopes. host_command_permitted consults the granted and refused
 * lists, and a refusal overrides a grant. The program's own commands are gated by the caller's
 * origin alone, and WindowPattern matching is exercised on its own.
 */
#include "context/access_grants.h"

#include <gtest/gtest.h>

namespace velmo::context {
namespace {

TEST(AccessGrants, TheSixGrantsInTableOrder) {
    const AccessGrants grants = build_access_grants();
    // granted_order keeps the table's order; the granted map is checked below only by size and by
    // the contents of each entry.
    EXPECT_EQ(grants.granted_order,
              (std::vector<std::string>{"host:event|listen", "host:event|unlisten", "host:updater|check",
                                        "host:updater|download", "host:updater|download_and_install",
                                        "host:updater|install"}));
    EXPECT_EQ(grants.granted.size(), 6u);
    for (const auto& [command, list] : grants.granted) {
        ASSERT_EQ(list.size(), 1u) << command;
        EXPECT_EQ(list[0].origin, GrantOrigin::local);
        ASSERT_EQ(list[0].window_patterns.size(), 1u);
        EXPECT_EQ(list[0].window_patterns[0].text(), "main");
        EXPECT_TRUE(list[0].webview_patterns.empty());
        EXPECT_FALSE(list[0].scope_ref.has_value());
    }
    EXPECT_TRUE(grants.refused.empty());
    EXPECT_TRUE(grants.command_scopes.empty());
    EXPECT_TRUE(grants.facility_scopes.empty());
    EXPECT_FALSE(grants.own_commands_gated);
}

TEST(AccessGrants, WhoMayCallWhat) {
    const AccessGrants grants = build_access_grants();
    // A CallSource pairs whether the call came from the embedded app assets with the window label;
    // other_window differs from main only by a suffix, so a grant's label must match whole, not by
    // prefix.
    const CallSource page{true, "main"};
    const CallSource other_window{true, "mainx"};
    const CallSource other_origin{false, "main"};
    struct Case {
        const char* command;
        CallSource source;
        bool permitted;
    };
    const Case cases[] = {
        {"host:event|listen", page, true},
        {"host:event|unlisten", page, true},
        {"host:updater|check", page, true},
        {"host:updater|download", page, true},
        {"host:updater|install", page, true},
        {"host:updater|download_and_install", page, true},
        {"host:event|emit", page, false},
        {"host:event|emit_to", page, false},
        {"host:window|close", page, false},
        {"host:window|destroy", page, false},
        {"host:webview|toggle_devtools", page, false},
        {"host:resources|close", page, false},
        {"host:event|listen", other_window, false},
        {"host:updater|check", other_window, false},
        {"host:event|listen", other_origin, false},
        {"host:updater|check", other_origin, false},
        {"credential_get", page, true},
        {"close_interactive_app", page, true},
        {"credential_get", other_window, true},  // the program's commands carry no window grant
        {"credential_get", other_origin, false},
        {"deployment_config", other_origin, false},
    };
    for (const auto& c : cases) {
        // is_host_command routes each command to the checker for its kind, so host commands absent
        // from the table, such as emit, close or toggle_devtools, reach the host checker and are
        // denied.
        const bool permitted = is_host_command(c.command) ? host_command_permitted(grants, c.command, c.source)
                                                          : program_command_permitted(grants, c.command, c.source);
        EXPECT_EQ(permitted, c.permitted) << c.command << " from " << c.source.window_label
                                          << (c.source.from_embedded_assets ? " (app origin)" : " (other origin)");
    }
}

TEST(AccessGrants, RefusalWinsOverGrant) {
    AccessGrants grants = build_access_grants();
    CommandGrant refusal;
    // A refusal whose pattern matches every window denies that one command even from main, while
    // the other granted commands stay permitted.
    refusal.window_patterns.emplace_back("*");
    grants.refused["host:updater|check"] = {refusal};
    EXPECT_FALSE(host_command_permitted(grants, "host:updater|check", {true, "main"}));
    EXPECT_TRUE(host_command_permitted(grants, "host:event|listen", {true, "main"}));
}

TEST(AccessGrants, WindowPatterns) {
    const struct {
        const char* pattern;
        const char* label;
        bool matches;
    } cases[] = {
        {"main", "main", true},   {"main", "Main", false}, {"main", "main2", false}, {"main", "", false},
        {"ma*", "main", true},    {"*", "", true},         {"m?in", "main", true},   {"*n", "main", true},
        {"*x*", "main", false},   {"", "", true},
    };
    // Matching is case-sensitive and covers the whole label: * matches any run of characters
    // including none, ? exactly one, and the empty pattern matches the empty label.
    for (const auto& c : cases) {
        EXPECT_EQ(WindowPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
    }
}

}  // namespace
}  // namespace velmo::context

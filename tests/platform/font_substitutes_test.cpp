// The page's missing fonts replaced by its own next choices: checked through
// fontconfig itself, against the style sheet and the machine's own fonts.

#include "platform/font_substitutes.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

namespace velmo::platform {
namespace {

// The font fontconfig picks under config for a pattern of family alone, the
// way the web engine asks: the first family after the configuration's
// substitutions and the family of the font it matches.
struct Pick {
    std::string first;
    std::string matched;
};

Pick pick(FcConfig* config, const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    Pick result;
    FcChar8* first = nullptr;
    if (FcPatternGetString(pattern, FC_FAMILY, 0, &first) == FcResultMatch) result.first = reinterpret_cast<char*>(first);
    FcResult outcome;
    FcPattern* match = FcFontMatch(config, pattern, &outcome);
    FcChar8* matched = nullptr;
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &matched) == FcResultMatch)
        result.matched = reinterpret_cast<char*>(matched);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return result;
}

// Which families a predicate was asked about, answering from a set.
struct Provided {
    std::set<std::string> present;
    bool operator()(const std::string& family) const { return present.contains(family); }
};

// The rules replace each missing family by the next of its list, in list
// order, and stop at the first family that is there; with every first
// family there, no file at all.
TEST(FontSubstitutes, OnlyMissingFamiliesBeforeTheFirstPresentOneAreReplaced) {
    const std::vector<FontFamilyList> lists = {{"A & B", "C", "D", "sans-serif"}, {"E", "serif"}};
    struct Case {
        const char* name;
        std::set<std::string> present;
        std::vector<std::pair<std::string, std::string>> rules;
    };
    const Case cases[] = {
        {"all missing", {}, {{"A &amp; B", "C"}, {"C", "D"}, {"D", "Sans Here"}, {"E", "serif"}}},
        {"the second there", {"C"}, {{"A &amp; B", "C"}, {"E", "serif"}}},
        {"every first there", {"A & B", "E"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The generic "sans-serif" is named by its font here; "serif" has none.
        auto generic = [](const std::string& name) { return name == "sans-serif" ? std::string("Sans Here") : std::string(); };
        const std::string text = font_substitution_config(lists, Provided{c.present}, generic, "/etc/fonts/fonts.conf");
        if (c.rules.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        std::vector<std::pair<std::string, std::string>> rules;
        const std::regex rule(R"(<string>([^<]*)</string></test>\s*<edit name="family" mode="assign" binding="same"><string>([^<]*)</string>)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), rule); it != std::sregex_iterator(); ++it)
            rules.emplace_back((*it)[1], (*it)[2]);
        EXPECT_EQ(rules, c.rules);
        // The system's own configuration comes after the rules.
        EXPECT_GT(text.find("<include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>"), text.rfind("</match>"));
    }
}

// The lists the native side knows are the style sheet's.
TEST(FontSubstitutes, TheListsAreTheStyleSheets) {
    std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/frontend/styles/index.css");
    std::stringstream css;
    css << in.rdbuf();
    const std::string text = css.str();
    std::vector<FontFamilyList> sheet;
    const std::regex declaration(R"(font-family:\s*([^;]+);)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration); it != std::sregex_iterator(); ++it) {
        FontFamilyList list;
        std::stringstream families((*it)[1].str());
        for (std::string family; std::getline(families, family, ',');) {
            family = std::regex_replace(family, std::regex(R"(^\s*"?|"?\s*$)"), "");
            list.push_back(family);
        }
        sheet.push_back(list);
    }
    const auto known = page_font_lists();
    EXPECT_EQ(sheet, std::vector<FontFamilyList>(known.begin(), known.end()));
}

// Under the written file, the first family of each list gives at once the
// font that the engine reaches today by walking the list under the system's
// configuration: the first family fontconfig provides, or the generic one.
TEST(FontSubstitutes, TheFirstFamilyGivesTheFontTheListGivesToday) {
    const std::string system = system_fontconfig_file();
    ASSERT_FALSE(system.empty());
    const std::string text =
        font_substitution_config(page_font_lists(), font_family_provided, generic_font_family, system);
    FcConfig* substituted = FcConfigCreate();
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(substituted, reinterpret_cast<const FcChar8*>(
                                                   text.empty() ? "<fontconfig/>" : text.c_str()), FcTrue));
    if (text.empty()) {
        ASSERT_TRUE(FcConfigParseAndLoad(substituted, reinterpret_cast<const FcChar8*>(system.c_str()), FcTrue));
    }
    ASSERT_TRUE(FcConfigBuildFonts(substituted));
    FcConfig* today = FcConfigCreate();
    ASSERT_TRUE(FcConfigParseAndLoad(today, reinterpret_cast<const FcChar8*>(system.c_str()), FcTrue));
    ASSERT_TRUE(FcConfigBuildFonts(today));

    for (const FontFamilyList& list : page_font_lists()) {
        SCOPED_TRACE(list.front());
        std::string reached = list.back();
        for (const std::string& family : list) {
            if (family == list.back() || font_family_provided(family)) {
                reached = family;
                break;
            }
        }
        const Pick now = pick(substituted, list.front());
        const Pick before = pick(today, reached);
        EXPECT_EQ(now.matched, before.matched);
        EXPECT_FALSE(now.matched.empty());
        // The engine takes the font at once: the family it asks for after
        // the configuration is the one it gets.
        EXPECT_EQ(now.first, now.matched);
    }
    FcConfigDestroy(substituted);
    FcConfigDestroy(today);
    FcFini();
}

// A named pipe where the file's temporary name goes does not hold up the
// start: the file is not written and the engine keeps the system's fonts.
TEST(FontSubstitutes, ANamedPipeAtTheTemporaryNameIsRefusedAtOnce) {
    ASSERT_EQ(std::getenv("FONTCONFIG_FILE"), nullptr);
    if (font_substitution_config(page_font_lists(), font_family_provided, generic_font_family,
                                 system_fontconfig_file()).empty()) {
        FcFini();
        GTEST_SKIP() << "this machine provides every family of the page: no file is written";
    }
    char name[] = "/tmp/velmo-fonts-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::filesystem::path folder = name;
    const std::filesystem::path pipe = folder / "velmo-fonts.conf.tmp";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto written = std::async(std::launch::async, [&] { use_page_font_substitutes(folder); });
    const bool waited = written.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    // A waiting start is let go, so that the test ends.
    const int reader = waited ? ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    written.get();
    if (reader >= 0) ::close(reader);
    EXPECT_FALSE(waited) << "the start waited on the pipe";
    EXPECT_EQ(std::getenv("FONTCONFIG_FILE"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder / "velmo-fonts.conf"));
    ::unsetenv("FONTCONFIG_FILE");
    std::filesystem::remove_all(folder);
    FcFini();
}

// A configuration the user chose stays theirs.
TEST(FontSubstitutes, AUsersOwnFontconfigFileIsKept) {
    ::setenv("FONTCONFIG_FILE", "/nonexistent/user-fonts.conf", 1);
    const std::string folder = ::testing::TempDir();
    use_page_font_substitutes(folder);
    EXPECT_STREQ(std::getenv("FONTCONFIG_FILE"), "/nonexistent/user-fonts.conf");
    ::unsetenv("FONTCONFIG_FILE");
}

}  // namespace
}  // namespace velmo::platform

/*
 * Builds a fontconfig file that replaces each page font family this machine does not provide by
 * the next family of its list, writes it into a given folder and names it in FONTCONFIG_FILE for
 * the web engine's processes. use_page_font_substitutes drives the steps: it finds the system's
 * own fontconfig file, builds the rules with font_family_provided and generic_font_family as
 * probes, rewrites the file only when its text differs, then sets the variable. The rules come
 * before an include of the system file, so the system configuration still applies after them.
 * Every query here uses fontconfig's current default configuration.
 */
#include "platform/font_substitutes.h"

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "platform/engine_environment.h"

#include <fontconfig/fontconfig.h>

#include <strings.h>

#include <cstdlib>
#include <memory>

namespace velmo::platform {
namespace {

const FontFamilyList kPageLists[] = {
    {"Segoe UI", "Inter", "ui-sans-serif", "sans-serif"},
    {"Georgia", "Times New Roman", "serif"},
};

// Escapes the five XML special characters so that family names and the system file's path can sit
// in element text; "A&B" becomes "A&amp;B".
std::string xml_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

struct PatternFree {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

// Null when the pattern cannot be made or the family cannot be added to it; callers take null as
// "not found".
Pattern family_pattern(const char* family) {
    Pattern pattern(FcPatternCreate());
    if (pattern && !FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family)))
        pattern.reset();
    return pattern;
}

// Lists the fonts matching the family, asking only for their family property; true when at least
// one comes back. The object set and the font set are both freed before returning.
bool installed(const char* family) {
    const Pattern pattern = family_pattern(family);
    if (!pattern) return false;
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    if (!objects) return false;
    FcFontSet* fonts = FcFontList(nullptr, pattern.get(), objects);
    FcObjectSetDestroy(objects);
    const bool any = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    return any;
}

}  // namespace

std::span<const FontFamilyList> page_font_lists() { return kPageLists; }

std::string font_substitution_config(std::span<const FontFamilyList> lists,
                                     const std::function<bool(const std::string&)>& provided,
                                     const std::function<std::string(const std::string&)>& generic_font,
                                     const std::string& system_config) {
    std::string rules;
    for (const FontFamilyList& list : lists) {
        // Stops before the last family, which has nothing after it, and at the first family that
        // is provided, since later families are reached only past missing ones. For {"Segoe UI",
        // "Inter", "ui-sans-serif", "sans-serif"} with the first three missing: Segoe UI goes to
        // Inter, Inter to ui-sans-serif, and ui-sans-serif to whatever generic_font("sans-serif")
        // gives, or "sans-serif" when that is empty.
        for (std::size_t i = 0; i + 1 < list.size(); ++i) {
            if (provided(list[i])) break;
            // Asked for by the generic name, fontconfig puts the families
            // that name prefers first, and the engine would refuse a font of
            // another of them: the family itself is named instead.
            std::string next = list[i + 1];
            if (i + 2 == list.size()) {
                if (std::string font = generic_font(next); !font.empty()) next = std::move(font);
            }
            // In file order: a family replaced here meets the next rule,
            // which replaces it in turn when it is missing too.
            rules += "  <match target=\"pattern\">\n"
                     "    <test name=\"family\" compare=\"eq\"><string>" + xml_text(list[i]) + "</string></test>\n"
                     "    <edit name=\"family\" mode=\"assign\" binding=\"same\"><string>" + xml_text(next) +
                     "</string></edit>\n"
                     "  </match>\n";
        }
    }
    // No list needed a rule; the empty text tells the caller to write nothing.
    if (rules.empty()) return {};
    // ignore_missing keeps the file loadable should the system file disappear.
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n" + rules +
           "  <include ignore_missing=\"yes\">" + xml_text(system_config) + "</include>\n</fontconfig>\n";
}

// After the installed check, applies the system's pattern substitutions and walks the family
// values in order. The loop ends with false once FcPatternGetWithBinding runs past the last value.
// The family itself is skipped, as it was just found not installed.
bool font_family_provided(const std::string& family) {
    if (installed(family.c_str())) return true;
    // A stand-in bound to the family strongly ("same" or "strong") is taken
    // by the engine as that family; weak ones are not.
    const Pattern pattern = family_pattern(family.c_str());
    if (!pattern || !FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) return false;
    for (int i = 0;; ++i) {
        FcValue value;
        FcValueBinding binding;
        if (FcPatternGetWithBinding(pattern.get(), FC_FAMILY, i, &value, &binding) != FcResultMatch) return false;
        if (binding == FcValueBindingWeak || value.type != FcTypeString) continue;
        const char* name = reinterpret_cast<const char*>(value.u.s);
        if (::strcasecmp(name, family.c_str()) != 0 && installed(name)) return true;
    }
}

std::string system_fontconfig_file() {
    // A null name asks for the default configuration file. The string it returns is copied before
    // FcStrFree releases it.
    FcChar8* file = FcConfigGetFilename(nullptr, nullptr);
    if (!file) return {};
    std::string name(reinterpret_cast<const char*>(file));
    FcStrFree(file);
    return name;
}

// Applies the same substitutions and defaults that fontconfig applies to a query, then takes the
// family of the best match. `family` points into `match`; the returned string is built before
// `match` is destroyed. Empty when any step fails.
std::string generic_font_family(const std::string& generic) {
    const Pattern pattern = family_pattern(generic.c_str());
    if (!pattern || !FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) return {};
    FcDefaultSubstitute(pattern.get());
    FcResult outcome;
    const Pattern match(FcFontMatch(nullptr, pattern.get(), &outcome));
    FcChar8* family = nullptr;
    if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch) return {};
    return reinterpret_cast<const char*>(family);
}

void use_page_font_substitutes(const std::filesystem::path& folder) {
    // A FONTCONFIG_FILE the user set wins. The path must be absolute so that the variable names
    // the same file whatever the working directory of an engine process.
    if (std::getenv("FONTCONFIG_FILE") != nullptr || folder.empty() || !folder.is_absolute()) return;
    const std::string system_config = system_fontconfig_file();
    if (system_config.empty()) return;
    const std::string text =
        font_substitution_config(page_font_lists(), font_family_provided, generic_font_family, system_config);
    if (text.empty()) return;
    const std::filesystem::path file = folder / "velmo-fonts.conf";
    // The same machine gives the same file: most starts only read it.
    const auto existing = read_file_capped(file, text.size(), FileLinks::refuse);
    // Any read failure or difference leads to a rewrite. When the write fails, the variable stays
    // unset and the engine keeps the system configuration.
    if (!existing || *existing != text) {
        if (!write_file_atomically(file, text)) return;
    }
    // Set only once the file holds the text.
    set_web_engine_environment("FONTCONFIG_FILE", file.c_str());
}

}  // namespace velmo::platform

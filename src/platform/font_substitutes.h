#pragma once
// The page's font lists begin with Windows families ("Segoe UI", Georgia)
// that are seldom installed here. For a family nothing on this machine
// provides, the web engine asks fontconfig again for every size and weight
// the page uses before it moves on to the next family of the list: some
// tens of milliseconds before the first frame. The engine's processes can be
// given a fontconfig file of our own that replaces such a family by the next
// one of its list, so that the engine takes the same font at once. A family
// that is installed, or stood in for by a font the system's configuration
// binds to it strongly, is left alone.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velmo::platform {

// A font-family list of the page's style sheet, in its order; the last one
// is a generic family.
using FontFamilyList = std::vector<std::string>;

// The lists of the page's style sheet.
std::span<const FontFamilyList> page_font_lists();

// The fontconfig file that, before including system_config, replaces in each
// list every family but the last for which provided() is false by the family
// after it (and so on down the list); empty when it would replace none. The
// generic family at the end is named by the family it stands for here
// (generic_font, when that gives one), which the engine takes as asked.
std::string font_substitution_config(std::span<const FontFamilyList> lists,
                                     const std::function<bool(const std::string&)>& provided,
                                     const std::function<std::string(const std::string&)>& generic_font,
                                     const std::string& system_config);

// The system's own fontconfig file (the one used without FONTCONFIG_FILE);
// empty when fontconfig names none.
std::string system_fontconfig_file();

// The family fontconfig gives for a generic family ("sans-serif").
std::string generic_font_family(const std::string& generic);

// Whether fontconfig gives the web engine this family itself when asked for
// it: an installed font of that family, or one the system's configuration
// binds to it strongly.
bool font_family_provided(const std::string& family);

// Writes the file for the page's lists into folder (a folder of this user's
// own) and names it in FONTCONFIG_FILE for the engine's processes (see
// set_web_engine_environment). Does nothing when the user set FONTCONFIG_FILE,
// no family needs replacing or the file cannot be written. Call before any
// other thread runs.
void use_page_font_substitutes(const std::filesystem::path& folder);

}  // namespace velmo::platform

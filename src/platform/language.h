// The language of the system the program runs in, as the pages need it: "zh" or "en".
#pragma once

#include <string>

namespace platform {

// The languages the pages speak.
inline constexpr const char* kLanguageChinese = "zh";
inline constexpr const char* kLanguageEnglish = "en";

// The POSIX locale variables that name the language of messages, by priority.
struct LocaleInputs {
  std::string lcAll;       // $LC_ALL
  std::string lcMessages;  // $LC_MESSAGES
  std::string lang;        // $LANG
};

// The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty names the locale (the
// order the C library reads them in); "zh" when that locale is Chinese ("zh", "zh_CN.UTF-8",
// "zh_TW@…"), "en" for any other and for none ("C", "POSIX", nothing set).
std::string LanguageOfLocale(const LocaleInputs& inputs);

// The language of the user running the program, from its environment (on Windows it will be
// the user's display language).
std::string SystemLanguage();

}  // namespace platform

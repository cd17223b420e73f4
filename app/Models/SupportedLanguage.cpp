/*
 * Holds the fixed list of dictation languages in a function-local static, built once on the first
 * call and returned by reference for the rest of the process.
 */
#include "app/Models/SupportedLanguage.hpp"

namespace dictello {

const std::vector<SupportedLanguage>& SupportedLanguage::all() {
  static const std::vector<SupportedLanguage> languages = {
      {"en-US", "English (US)"},
      {"en-GB", "English (UK)"},
      {"es-ES", "Spanish"},
      {"fr-FR", "French"},
      {"de-DE", "German"},
      {"ja-JP", "Japanese"},
      {"zh-CN", "Chinese (Simplified)"},
      {"ko-KR", "Korean"},
      {"pt-BR", "Portuguese (Brazil)"},
      {"it-IT", "Italian"},
  };
  return languages;
}

}  // namespace dictello

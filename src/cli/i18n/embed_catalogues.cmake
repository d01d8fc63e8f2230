# Writes OUT: a C++ file holding every catalogue of DIR as a raw string literal,
# so the client never reads its texts from disk. LANGS is a comma-separated list.
# A raw string delimiter may hold at most 16 characters.
set(delimiter "mv_catalogue")
string(REPLACE "," ";" languages "${LANGS}")
set(cases "")
foreach(language IN LISTS languages)
  file(READ "${DIR}/${language}.txt" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${language}.txt contains the literal delimiter ${delimiter}")
  endif()
  string(APPEND cases "  if (language == \"${language}\") {\n    return R\"${delimiter}(${text})${delimiter}\";\n  }\n")
endforeach()
set(source "// Generated from the catalogues/*.txt files; do not edit.
#include \"cli/i18n/i18n.h\"

namespace morvane::cli::i18n {

std::string_view catalogue_text(std::string_view language) {
${cases}  return {};
}

}  // namespace morvane::cli::i18n
")
file(WRITE "${OUT}.tmp" "${source}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

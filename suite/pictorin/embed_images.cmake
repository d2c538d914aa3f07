# Writes OUT, a header with one byte array per image: IMAGES is a comma-separated list of
# NAME=FILE.
string(REPLACE "," ";" images "${IMAGES}")
set(text "#pragma once\n// Made from the icons' PNG files when the library is built.\nnamespace pictorin_images {\n")
foreach(image ${images})
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${image}")
  set(name ${CMAKE_MATCH_1})
  file(READ ${CMAKE_MATCH_2} hex HEX)
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
  string(APPEND text "inline constexpr unsigned char ${name}[] = {${bytes}};\n")
endforeach()
string(APPEND text "}  // namespace pictorin_images\n")
file(WRITE ${OUT} "${text}")

# Debian's header-only toml++ and nlohmann-json serve every target. Those two alone
# are taken from /usr/include, after MinGW's own headers: nothing else of the host's.
set(DECODER_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(library IN ITEMS toml++ nlohmann)
  if(EXISTS /usr/include/${library} AND NOT EXISTS ${DECODER_HOST_HEADERS}/${library})
    file(MAKE_DIRECTORY ${DECODER_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${library} ${DECODER_HOST_HEADERS}/${library} SYMBOLIC)
  endif()
endforeach()
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${DECODER_HOST_HEADERS}")

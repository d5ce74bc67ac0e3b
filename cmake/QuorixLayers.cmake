# The library's layers, from the bottom: platform <- Core <- Socket <- Tool,
# Debug, R3. Each layer is an object library that links only the layers below
# it, and its include path holds only its own headers and theirs: the
# internal ones of its folder (a view in the build tree that links Src/<Layer>,
# so that "Core/X.h" resolves while "Socket/X.h" does not) and its public
# headers (a view of include/Quorix with the layer's headers of
# cmake/public_headers.txt). A lower layer that includes a higher one's
# header fails to compile.

# Public headers by layer: QUORIX_PUBLIC_<Layer>.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/public_headers.txt _quorix_header_lines REGEX "^[A-Za-z0-9]+:")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/public_headers.txt)
set(_quorix_listed)
foreach(line ${_quorix_header_lines})
  string(REGEX MATCH "^([A-Za-z0-9]+):(.*)$" _ "${line}")
  separate_arguments(_headers UNIX_COMMAND "${CMAKE_MATCH_2}")
  list(APPEND QUORIX_PUBLIC_${CMAKE_MATCH_1} ${_headers})
  list(APPEND _quorix_listed ${_headers})
endforeach()
file(GLOB _quorix_public RELATIVE ${PROJECT_SOURCE_DIR}/include/Quorix CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/Quorix/*.h)
foreach(header ${_quorix_public})
  if(NOT header IN_LIST _quorix_listed)
    message(FATAL_ERROR "include/Quorix/${header} has no layer: add it to cmake/public_headers.txt")
  endif()
endforeach()

# quorix_layer(<Layer> <lower layer targets>...): the object library
# quorix_<layer> of the sources in Src/<Layer>.
function(quorix_layer layer)
  string(TOLOWER ${layer} lower)
  set(view ${PROJECT_BINARY_DIR}/layers/${lower})
  file(REMOVE_RECURSE ${view}/Quorix) # links only: what left the layer goes
  file(MAKE_DIRECTORY ${view}/Quorix)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/Src/${layer} ${view}/${layer} SYMBOLIC)
  foreach(header ${QUORIX_PUBLIC_${layer}})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include/Quorix/${header} ${view}/Quorix/${header} SYMBOLIC)
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Src/${layer}/*.cpp)
  add_library(quorix_${lower} OBJECT ${sources})
  target_compile_definitions(quorix_${lower} PRIVATE QUORIX_BUILDING)
  target_include_directories(quorix_${lower} PUBLIC ${view})
  target_link_libraries(quorix_${lower} PUBLIC ${ARGN})
endfunction()

file(GLOB_RECURSE _quorix_platform_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/src/*.cpp)
add_library(quorix_platform OBJECT ${_quorix_platform_sources})
target_compile_definitions(quorix_platform PRIVATE QUORIX_BUILDING)
target_include_directories(quorix_platform PUBLIC ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_SOURCE_DIR}/platform/src)
target_link_libraries(quorix_platform PUBLIC Threads::Threads PkgConfig::SRT)

quorix_layer(Core quorix_platform)
quorix_layer(Socket quorix_core OpenSSL::SSL OpenSSL::Crypto)
quorix_layer(Tool quorix_socket)
quorix_layer(Debug quorix_socket)
quorix_layer(R3 quorix_socket)

set(QUORIX_LAYERS quorix_platform quorix_core quorix_socket quorix_tool quorix_debug quorix_r3)

# The version and build text that "qrx -v" and the R3 entry "quorixversion"
# print: the project version, and the commit with its date (or
# QUORIX_BUILD_TEXT when building outside a git checkout). Regenerated at
# every build; QuorixBuildInfo.h changes only with the commit.
set(QUORIX_BUILD_TEXT "" CACHE STRING "Build text shown by qrx -v (default: the git commit and its date)")
set(QUORIX_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
add_custom_target(quorix_build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${QUORIX_GENERATED_DIR}/QuorixBuildInfo.h
    -DVERSION=${PROJECT_VERSION} -DBUILD_TEXT=${QUORIX_BUILD_TEXT} -P ${CMAKE_CURRENT_LIST_DIR}/BuildInfo.cmake
  BYPRODUCTS ${QUORIX_GENERATED_DIR}/QuorixBuildInfo.h
  COMMENT "Build text for qrx -v"
  VERBATIM)
# Read by the diagnostics (Debug, R3).
foreach(layer quorix_debug quorix_r3)
  add_dependencies(${layer} quorix_build_info)
  target_include_directories(${layer} PRIVATE ${QUORIX_GENERATED_DIR})
endforeach()

# The API reference (target `docs`, not built by default): doxygen over the
# public headers, the base-service headers and docs/reference.md and
# docs/guide.md, into <build>/docs/html. Any doxygen warning fails the target
# and is printed, so an undocumented public item cannot land.
find_package(Doxygen COMPONENTS dot)
if(DOXYGEN_FOUND)
  set(QUORIX_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${QUORIX_DOCS_DIR}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUORIX_DOCS_DIR}/html ${QUORIX_DOCS_DIR}/warnings.log
    COMMAND ${CMAKE_COMMAND} -DDOXYGEN=${DOXYGEN_EXECUTABLE} -DDOXYFILE=${QUORIX_DOCS_DIR}/Doxyfile
      -DLOG=${QUORIX_DOCS_DIR}/warnings.log -P ${CMAKE_CURRENT_LIST_DIR}/RunDoxygen.cmake
    WORKING_DIRECTORY ${QUORIX_DOCS_DIR}
    COMMENT "API reference in ${QUORIX_DOCS_DIR}/html"
    VERBATIM)
endif()

# The data files the program reads at run time and where they go. The program looks for them in
# share/quorvane beside or above its own file (backend/util/resources.hpp), so:
# - in the build tree they are kept in <build>/share/quorvane (copied again whenever a source changes;
#   the front end is a link to frontend/dist of the source tree, served once it is built);
# - `cmake --install <build> --prefix <prefix>` lays out <prefix>/bin/quorvane and
#   <prefix>/share/quorvane/{defaults.yaml, cl100k_base.tiktoken, frontend/}.
set(QV_RESOURCE_FILES
  ${CMAKE_SOURCE_DIR}/backend/settings/defaults.yaml
  ${CMAKE_SOURCE_DIR}/backend/context/data/cl100k_base.tiktoken)
set(QV_BUILD_RESOURCE_DIR ${CMAKE_BINARY_DIR}/share/quorvane)

file(MAKE_DIRECTORY ${QV_BUILD_RESOURCE_DIR})
foreach(file ${QV_RESOURCE_FILES})
  configure_file(${file} ${QV_BUILD_RESOURCE_DIR}/ COPYONLY)
endforeach()
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/frontend/dist ${QV_BUILD_RESOURCE_DIR}/frontend SYMBOLIC)

# Libraries linked from outside the system's default folders (the BLAS build) stay findable once installed.
set_target_properties(quorvane PROPERTIES INSTALL_RPATH_USE_LINK_PATH ON)
install(TARGETS quorvane RUNTIME DESTINATION bin)
install(FILES ${QV_RESOURCE_FILES} DESTINATION share/quorvane)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/frontend/dist/ DESTINATION share/quorvane/frontend OPTIONAL)

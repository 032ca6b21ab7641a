# The embedded web interface as a static library: the asset table's source is generated at
# build time from the built bundle. Included from the top-level CMakeLists.txt.
find_program(QARN_NODE node REQUIRED)

set(QARN_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(QARN_WEB_OUT ${CMAKE_BINARY_DIR}/web)
set(QARN_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/assets.cpp)

file(GLOB_RECURSE QARN_WEB_SOURCES CONFIGURE_DEPENDS
  ${QARN_WEB_DIR}/src/*
  ${QARN_WEB_DIR}/public/*
  ${QARN_WEB_DIR}/art/*)

add_custom_command(
  OUTPUT ${QARN_ASSETS_CPP} ${CMAKE_BINARY_DIR}/generated/assets-manifest.json
  COMMAND bash ${QARN_WEB_DIR}/setup.sh
  COMMAND ${QARN_NODE} ${QARN_WEB_DIR}/scripts/build.mjs
    --dist ${QARN_WEB_OUT}/dist
    --cpp ${QARN_ASSETS_CPP}
    --manifest ${CMAKE_BINARY_DIR}/generated/assets-manifest.json
  DEPENDS
    ${QARN_WEB_SOURCES}
    ${QARN_WEB_DIR}/index.html
    ${QARN_WEB_DIR}/package-lock.json
    ${QARN_WEB_DIR}/vite.config.ts
    ${QARN_WEB_DIR}/tsconfig.json
    ${QARN_WEB_DIR}/scripts/build.mjs
    ${QARN_WEB_DIR}/scripts/generate-assets.mjs
    ${QARN_WEB_DIR}/scripts/render-art.mjs
  WORKING_DIRECTORY ${QARN_WEB_DIR}
  COMMENT "Building the web interface and its asset table"
  VERBATIM)

add_library(qarn_assets STATIC ${QARN_ASSETS_CPP} ${CMAKE_SOURCE_DIR}/src/bridge/asset_table.hpp)
target_include_directories(qarn_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_features(qarn_assets PUBLIC cxx_std_23)

# The program's icon beside the executable, where its desktop entries (URL scheme, start with the
# system) name it.
if(TARGET qarn)
  set(QARN_DESKTOP_ICON ${CMAKE_BINARY_DIR}/src/resources/icons/qarn.png)
  add_custom_command(
    OUTPUT ${QARN_DESKTOP_ICON}
    COMMAND ${QARN_NODE} ${QARN_WEB_DIR}/scripts/render-art.mjs --png 256 ${QARN_DESKTOP_ICON}
    DEPENDS ${QARN_WEB_DIR}/art/qarn-icon.svg ${QARN_WEB_DIR}/scripts/render-art.mjs
    COMMENT "Rendering the program's icon"
    VERBATIM)
  add_custom_target(qarn_icon_resources ALL DEPENDS ${QARN_DESKTOP_ICON})
  add_dependencies(qarn qarn_icon_resources)
endif()

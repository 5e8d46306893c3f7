# The front end: built by tools/build-frontend (skipped by Ninja when no input changed, and a
# cached build reused when the same inputs were built before), then turned into the embedded
# asset table by the embed_assets build tool.

# The typed command list the front end calls through, written from the dispatcher's table
# itself (the table's source needs nothing but the standard library). It lives beside the
# front end's sources, outside src/, so the type check, the bundler and Vitest all read it.
add_executable(nuvrel_command_types ${CMAKE_SOURCE_DIR}/tools/command-types/command_types.cpp
                                    ${CMAKE_SOURCE_DIR}/src/commands/command_table.cpp)
target_include_directories(nuvrel_command_types PRIVATE ${CMAKE_SOURCE_DIR}/src)
set(NUVREL_COMMAND_TYPES_TS ${CMAKE_SOURCE_DIR}/frontend/generated/commands.ts)
add_custom_command(
  OUTPUT ${NUVREL_COMMAND_TYPES_TS}
  COMMAND nuvrel_command_types ${NUVREL_COMMAND_TYPES_TS}
  DEPENDS nuvrel_command_types
  COMMENT "Front-end command types"
  VERBATIM)

file(GLOB_RECURSE NUVREL_FRONTEND_INPUTS CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/frontend/src/* ${CMAKE_SOURCE_DIR}/frontend/public/*)
list(APPEND NUVREL_FRONTEND_INPUTS
     ${CMAKE_SOURCE_DIR}/frontend/index.html ${CMAKE_SOURCE_DIR}/frontend/package.json
     ${CMAKE_SOURCE_DIR}/frontend/package-lock.json ${CMAKE_SOURCE_DIR}/frontend/tsconfig.json
     ${CMAKE_SOURCE_DIR}/frontend/vite.config.ts ${CMAKE_SOURCE_DIR}/tools/build-frontend
     ${NUVREL_COMMAND_TYPES_TS})
set(NUVREL_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend/dist)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/frontend/dist.stamp
  COMMAND ${CMAKE_SOURCE_DIR}/tools/build-frontend ${NUVREL_FRONTEND_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/frontend/dist.stamp
  DEPENDS ${NUVREL_FRONTEND_INPUTS}
  COMMENT "Front end"
  VERBATIM)

add_executable(nuvrel_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed-assets/embed_assets.cpp)
target_include_directories(nuvrel_embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(nuvrel_embed_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

set(NUVREL_ASSETS_CPP ${CMAKE_BINARY_DIR}/frontend/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${NUVREL_ASSETS_CPP} ${CMAKE_BINARY_DIR}/frontend/embedded_assets.bin
  COMMAND nuvrel_embed_assets ${NUVREL_FRONTEND_DIST} ${NUVREL_ASSETS_CPP} ${CMAKE_BINARY_DIR}/frontend/embedded_assets.bin
  DEPENDS ${CMAKE_BINARY_DIR}/frontend/dist.stamp nuvrel_embed_assets
  COMMENT "Embedded front-end table"
  VERBATIM)
add_library(nuvrel_frontend_assets STATIC ${NUVREL_ASSETS_CPP})
target_include_directories(nuvrel_frontend_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)

# Release settings of the maker's two origins, named in the content-security policy.
set(NUVREL_APP_HOST "https://app.nuvrel.example" CACHE STRING "The maker's application host (https origin)")
set(NUVREL_WEB_DOMAIN "https://nuvrel.example" CACHE STRING "The maker's web domain (https origin)")

# Builds the profile generator and compiles the profiles it writes into the engine.
# Included from the top-level CMakeLists after the `quarvel` target exists.
add_executable(qv_make_icc_profiles ${CMAKE_CURRENT_LIST_DIR}/make_icc_profiles.cpp)
target_link_libraries(qv_make_icc_profiles PRIVATE PkgConfig::LCMS2 ZLIB::ZLIB)
set(QV_ICC_GENERATED ${CMAKE_BINARY_DIR}/generated/icc_builtin_data.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
add_custom_command(OUTPUT ${QV_ICC_GENERATED}
  COMMAND qv_make_icc_profiles ${QV_ICC_GENERATED}
  DEPENDS qv_make_icc_profiles
  COMMENT "Writing the built-in colour profiles"
  VERBATIM)
target_sources(quarvel PRIVATE ${QV_ICC_GENERATED})

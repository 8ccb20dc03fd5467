# The tree's version as a generated header, Txq7Version.h, written by
# tools/version from the file VERSION (the one place the version is set) at
# configure time. Editing VERSION configures the build again; the header is
# rewritten only when its text changes, so nothing rebuilds for nothing.
#   txq7_version_header(<root of the tree> <folder for the header>)
function(txq7_version_header root dir)
  execute_process(COMMAND bash ${root}/tools/version header
    OUTPUT_VARIABLE text RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "tools/version failed: ${error}")
  endif()
  file(CONFIGURE OUTPUT ${dir}/Txq7Version.h CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${root}/VERSION ${root}/tools/version)
endfunction()

# Windows: system DLLs that are not among Windows' KnownDLLs are looked up in
# the program's own folder first when a program starts. The helper runs as
# LocalSystem, so a DLL of such a name planted beside it would run as
# SYSTEM. These DLLs are imported with delay-load instead: the helper first
# limits the DLL search to System32 (SetDefaultDllDirectories), and each is
# loaded from there at its first call. The delay-import libraries are made
# here from the toolchain's import libraries (their functions; a DLL's data
# cannot be delay-loaded) and shadow them on the linker's search path, so
# targets keep naming "iphlpapi" and so on.
set(ORLINQ_DELAY_LOADED iphlpapi fwpuclnt crypt32 bcrypt mswsock userenv)

set(delay_dir ${CMAKE_BINARY_DIR}/delay-load)
file(MAKE_DIRECTORY ${delay_dir})
find_program(ORLINQ_DLLTOOL NAMES ${CMAKE_C_COMPILER_TARGET}-dlltool x86_64-w64-mingw32-dlltool REQUIRED)
find_program(ORLINQ_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
foreach(dll IN LISTS ORLINQ_DELAY_LOADED)
  find_library(import_${dll} NAMES lib${dll}.a NO_CACHE REQUIRED)
  execute_process(COMMAND ${ORLINQ_NM} -g --defined-only ${import_${dll}}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # A function has a thunk "T name" beside its "I __imp_name"; data only the latter.
  string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" thunks "${symbols}")
  set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
  foreach(t IN LISTS thunks)
    string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${t}")
    string(APPEND def "  ${name}\n")
  endforeach()
  file(WRITE ${delay_dir}/${dll}.def "${def}")
  # Run in the folder with relative names: dlltool names its symbols after
  # the output's path, which is then the same in every checkout.
  execute_process(COMMAND ${ORLINQ_DLLTOOL} -d ${dll}.def -D ${dll}.dll -y lib${dll}.a
                  WORKING_DIRECTORY ${delay_dir} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
add_link_options(-L${delay_dir})
# The delay-load helper, after every library that needs it.
string(APPEND CMAKE_C_STANDARD_LIBRARIES " -ldelayimp")
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -ldelayimp")

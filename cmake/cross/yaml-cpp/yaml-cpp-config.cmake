# yaml-cpp for a cross build. Debian's libyaml-cpp-dev is not multi-arch, so it cannot be installed
# for the target beside this machine's: the target gets the shared library (libyaml-cpp0.7), and the
# headers, the same version and architecture-independent, are this machine's libyaml-cpp-dev's.
# Defines the imported target `yaml-cpp` as Debian's own yaml-cpp-config.cmake does.
find_library(KESTOR_YAML_CPP_LIBRARY NAMES libyaml-cpp.so.0.7 yaml-cpp REQUIRED NO_DEFAULT_PATH
             PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
find_path(KESTOR_YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h REQUIRED)
if(NOT TARGET yaml-cpp)
  add_library(yaml-cpp SHARED IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${KESTOR_YAML_CPP_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${KESTOR_YAML_CPP_INCLUDE_DIR})
endif()
set(YAML_CPP_LIBRARIES yaml-cpp)
set(yaml-cpp_FOUND TRUE)

# cmake --install of a Windows tree lays out its architecture's part of the SDK
# for host developers (ARCH is x86 or x64); the x86 and the x64 tree installed
# into one prefix make the SDK of both (scripts/dist.sh):
#   bin/ARCH/ PopMgrSub.dll (stripped), PopMgrSub.dll.debug, popmgr-peer.exe, demo-host.exe
#             (a clang tree: PopMgrSub.pdb in place of the .debug file)
#   bin/symbolize (addresses of a crash into function, file and line)
#   lib/ARCH/ libPopMgrSub.dll.a (MinGW), PopMgrSub.lib (Microsoft's linker), PopMgrSub.def
#   lib/cmake/PopMgrSub/ find_package(PopMgrSub CONFIG), the same from both trees
#   include/  PopMgr/IPopMgr.h (C++), PopMgr/IPopMgrC.h (C), PopMgr/PopMgrVersion.h
#   proto/    popinteract.proto
#   examples/ CMakeLists.txt, demo_host.cpp, c_host.c
#   README.md (the host developer's guide), CHANGELOG.md, LICENSE,
#   THIRD-PARTY-NOTICES, NETWORK.md, PROTOCOL.md
#   TESTING-HOSTS.md, bin/run-host-with-peer.sh, cmake/toolchain-x86.cmake,
#             cmake/toolchain-x64.cmake (and the toolchain-mingw.cmake both include)
include(CMakePackageConfigHelpers)

set(_popmgr_bin bin/${POPMGR_WIN_ARCH})
set(_popmgr_lib lib/${POPMGR_WIN_ARCH})
install(TARGETS PopMgrSub RUNTIME DESTINATION ${_popmgr_bin} ARCHIVE DESTINATION ${_popmgr_lib})
if(POPMGR_MINGW_CLANG)
  install(FILES $<TARGET_FILE_DIR:PopMgrSub>/PopMgrSub.pdb DESTINATION ${_popmgr_bin})
else()
  install(FILES $<TARGET_FILE_DIR:PopMgrSub>/PopMgrSub.dll.debug DESTINATION ${_popmgr_bin})
endif()
install(FILES $<TARGET_FILE_DIR:PopMgrSub>/PopMgrSub.lib ${PROJECT_SOURCE_DIR}/src/stub/PopMgrSub.def
        DESTINATION ${_popmgr_lib})
install(TARGETS popmgr-peer demo-host RUNTIME DESTINATION ${_popmgr_bin})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/symbolize/symbolize DESTINATION bin)
# The tools carry no symbols in the SDK.
install(CODE "
  foreach(exe popmgr-peer.exe demo-host.exe)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_popmgr_bin}/\${exe}\"
                    RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR \"strip \${exe} failed\")
    endif()
  endforeach()")
install(FILES ${PROJECT_SOURCE_DIR}/include/PopMgr/IPopMgr.h ${PROJECT_SOURCE_DIR}/include/PopMgr/IPopMgrC.h
              ${PROJECT_SOURCE_DIR}/include/PopMgr/PopMgrVersion.h
        DESTINATION include/PopMgr)
install(FILES ${PROJECT_SOURCE_DIR}/src/common/pb/popinteract.proto DESTINATION proto)
install(FILES ${PROJECT_SOURCE_DIR}/tools/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/tools/examples/c_host.c
              ${PROJECT_SOURCE_DIR}/tools/demo/demo_host.cpp
        DESTINATION examples)
install(FILES ${PROJECT_SOURCE_DIR}/tools/sdk/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES ${PROJECT_SOURCE_DIR}/NETWORK.md
              ${PROJECT_SOURCE_DIR}/PROTOCOL.md DESTINATION .)
# Testing a host: the guide, the runner beside the peers, MinGW toolchain files.
install(FILES ${PROJECT_SOURCE_DIR}/TESTING-HOSTS.md DESTINATION .)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/sdk/run-host-with-peer.sh DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/sdk/cmake/ DESTINATION cmake FILES_MATCHING PATTERN "*.cmake")

configure_file(${PROJECT_SOURCE_DIR}/cmake/PopMgrSubConfig.cmake.in
               ${CMAKE_BINARY_DIR}/package/PopMgrSubConfig.cmake @ONLY)
# Same major version. The package holds both architectures: the config file
# chooses the consuming project's, or refuses it with a message.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/PopMgrSubConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/package/PopMgrSubConfig.cmake
              ${CMAKE_BINARY_DIR}/package/PopMgrSubConfigVersion.cmake
        DESTINATION lib/cmake/PopMgrSub)
unset(_popmgr_bin)
unset(_popmgr_lib)

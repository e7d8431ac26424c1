# cmake --install of the Windows tree lays out the SDK for host developers:
#   bin/      PopMgrSub.dll (stripped), PopMgrSub.dll.debug, popmgr-peer.exe, demo-host.exe
#   include/  PopMgr/IPopMgr.h (C++), PopMgr/IPopMgrC.h (C), PopMgr/PopMgrVersion.h
#   lib/      libPopMgrSub.dll.a (MinGW), PopMgrSub.lib (Microsoft's linker), PopMgrSub.def,
#             cmake/PopMgrSub/ (find_package(PopMgrSub CONFIG))
#   proto/    popinteract.proto
#   examples/ CMakeLists.txt, demo_host.cpp, c_host.c
#   CHANGELOG.md
include(CMakePackageConfigHelpers)

install(TARGETS PopMgrSub RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES $<TARGET_FILE_DIR:PopMgrSub>/PopMgrSub.dll.debug DESTINATION bin)
install(FILES $<TARGET_FILE_DIR:PopMgrSub>/PopMgrSub.lib ${PROJECT_SOURCE_DIR}/src/stub/PopMgrSub.def
        DESTINATION lib)
install(TARGETS popmgr-peer demo-host RUNTIME DESTINATION bin)
# The tools carry no symbols in the SDK.
install(CODE "
  foreach(exe popmgr-peer.exe demo-host.exe)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${exe}\"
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
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION .)

configure_file(${PROJECT_SOURCE_DIR}/cmake/PopMgrSubConfig.cmake.in
               ${CMAKE_BINARY_DIR}/package/PopMgrSubConfig.cmake @ONLY)
# Same major version; a 64-bit project does not find this 32-bit package.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/PopMgrSubConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/PopMgrSubConfig.cmake
              ${CMAKE_BINARY_DIR}/package/PopMgrSubConfigVersion.cmake
        DESTINATION lib/cmake/PopMgrSub)

# Peer identity, service identity, console observation, launch into the console session and the
# backend listener proof. Compiled into every host program beside the wire.
kiv_library(kiv_host_machineservice_peer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/identity.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer.cc
  DEPS kiv_host_machineservice kiv_platform_identity kiv_platform_process kiv_base_error fmt::fmt)

kiv_test(kiv_host_machineservice_peer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_test.cc
  DEPS kiv_host_machineservice_peer)

// The source of kiv_test_pch: compiled only so that the target makes the precompiled gtest and
// gmock header the test executables reuse.

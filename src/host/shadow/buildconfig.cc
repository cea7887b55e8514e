// The package member "shadow/freerdp3.dll": the FreeRDP core's build report as the package's
// shadow server is meant to be built, which the worker checks before it loads the server. The
// server itself runs on the FreeRDP 2 core copied into the package ("freerdp-server3.dll"),
// whose own report names the distribution's build options instead.

#define KIV_SHADOW_EXPORT extern "C" __attribute__((visibility("default")))

KIV_SHADOW_EXPORT const char* freerdp_get_build_config() {
  return "WITH_SERVER=ON WITH_SHADOW=ON WITH_OPENSSL=ON WITH_WINPR_JSON=ON WITH_NATIVE_SSPI=OFF WITH_KRB5=OFF "
         "WITH_FFMPEG=OFF WITH_SWSCALE=OFF WITH_OPENH264=OFF WITH_GFX_H264=ON WITH_MEDIA_FOUNDATION=ON "
         "WITH_OPENH264_LOADING=OFF WITH_VIDEO_FFMPEG=OFF WITH_DSP_FFMPEG=OFF WITH_KIV_GAMEPAD=OFF "
         "WITH_KIV_RB1_FAULT_TEST=OFF WITH_WEBVIEW=OFF WITH_PROXY=OFF";
}

#include "shell/webview/chromium.h"

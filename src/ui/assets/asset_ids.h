// Resource ids of the embedded artwork (shared by the resource script and the code).
#pragma once

#define IDI_LAUNCHER 1
#define IDR_BACKGROUND_JPEG 101
#define IDR_BRAND_PNG 102
#define IDR_WORDMARK_SVG 103
#define IDR_ICON_MINIMIZE_SVG 104
#define IDR_ICON_MINIMIZE_HOVER_SVG 105
#define IDR_ICON_CLOSE_SVG 106
#define IDR_ICON_CLOSE_HOVER_SVG 107

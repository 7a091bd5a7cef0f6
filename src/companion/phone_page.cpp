#include "companion/phone_page.hpp"

namespace tq::companion {

// A stand-in until the phone page ships: it tells the user where they are.
std::string_view phone_page_html() {
    return R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tavro Qenta 手机伴侣</title>
<style>body{font-family:system-ui,sans-serif;margin:2rem;color:#222;background:#f6f7f9}main{max-width:28rem;margin:auto}</style>
</head>
<body>
<main>
<h1>Tavro Qenta 手机伴侣</h1>
<p>已连接到桌面端的手机伴侣网关。</p>
<p>手机页面尚未提供；可通过网关的接口配对并使用。</p>
</main>
</body>
</html>
)";
}

}  // namespace tq::companion

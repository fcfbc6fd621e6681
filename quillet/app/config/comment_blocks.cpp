/*
 * Supplies the explanatory comments of the configuration file as finished text, in Chinese and
 * English. The per-key and per-table functions hand two literals to `pick`, which copies out the
 * one for the language, while `template_text` fills the relay address and fingerprint into a whole
 * new file. Nothing here touches a file or keeps state, so the calls can come in any order.
 * Numbers, menu titles and key names are typed into the texts by hand, so both languages have to
 * be changed together.
 */
#include "quillet/app/config/comment_blocks.hpp"

#include <fmt/format.h>

namespace quillet::config::blocks {
namespace {

// Any value other than `Zh` gets the English text, so a language added to the enum would read
// English until it has texts of its own.
std::string pick(UiLanguage l, std::string_view zh, std::string_view en) {
  return std::string(l == UiLanguage::Zh ? zh : en);
}

// The relay host of the commented example line.
constexpr std::string_view kExampleRelay = "relay.example.com:4433";

}  // namespace

// The values "zh" and "en" are the same in both texts, because they are what the reader types into
// the file; only the words around them are translated.
std::string language(UiLanguage l) {
  return pick(l,
              "# 界面语言：\"zh\"（简体中文）或 \"en\"（English），在托盘菜单或控制台里切换时记下。删掉这一项就跟随系统语言\n",
              "# UI language: \"zh\" (Simplified Chinese) or \"en\" (English), saved when you switch it in the tray "
              "menu or the console. Delete this line to follow the system language\n");
}

// Two comment lines in each language. Adjacent literals join without a break, so a line ends only
// at "\n", and the literal after it has to open with "# " or its words would stand in the file as
// TOML. This wording is for macOS; `template_text` has its own for Windows above its `autostart`
// line.
std::string autostart(UiLanguage l) {
  return pick(l,
              "# 登录时自动启动（\"系统设置 → 通用 → 登录项\"里的\"登录时打开\"）。第一次从\"应用程序\"文件夹运行时默认打开。\n"
              "# 以系统设置为准：在菜单栏图标的菜单里切换、或者在系统设置里改，这里都会跟着更新；只改这一项不起作用\n",
              "# Open at login (\"Open at Login\" in System Settings → General → Login Items). Turned on the first "
              "time Quillet runs from the Applications folder.\n"
              "# System Settings is what counts: switch it in the menu bar icon's menu or in System Settings and "
              "this line follows; editing only this line has no effect\n");
}

// The 30 seconds are plain text, tied to no constant here, so a change of the reconnect wait has
// to be carried into both languages by hand.
std::string lock_on_end(UiLanguage l) {
  return pick(l,
              "# 远程控制结束后锁屏（控制端断开；断线的话等它重连 30 秒），防窥模式也随之退出。在托盘菜单\"结束远程后锁屏\"里切换时记下\n",
              "# Lock the screen when the remote control ends (the controller disconnects; if it dropped, after 30 "
              "seconds for it to reconnect), which also ends privacy mode. Saved when you switch \"Lock screen when "
              "remote control ends\" in the tray menu\n");
}

std::string prevent_sleep(UiLanguage l) {
  return pick(l,
              "# 不自动睡眠（macOS）：Quillet 作为被控端运行、接着外接电源时，电脑不因为空闲而睡眠，一直能被连接（显示器照常熄灭）。"
              "在菜单栏图标的菜单\"不自动睡眠\"里切换时记下\n",
              "# Prevent automatic sleeping (macOS): while Quillet runs as a host on a power adapter, the computer "
              "doesn't sleep when idle, so it can always be reached (the display still turns off). Saved when you "
              "switch \"Prevent automatic sleeping\" in the menu bar icon's menu\n");
}

std::string pause_awdl(UiLanguage l) {
  return pick(l,
              "# 远程控制时暂停隔空投送（macOS）：用 Wi-Fi 联网、被远程控制或者控制别的电脑时暂停 AWDL（隔空投送、隔空播放、随航、"
              "通用控制等用的 Wi-Fi 直连），远程控制不再周期性地卡顿，结束后恢复。要装一个小组件，在菜单栏图标的菜单"
              "\"远程控制时暂停隔空投送\"里打开、关掉时记下\n",
              "# Pause AirDrop during remote control (macOS): while on Wi-Fi and being controlled or controlling "
              "another computer, pause AWDL (the Wi-Fi peer-to-peer link of AirDrop, AirPlay, Sidecar, Universal "
              "Control and the like) so remote control doesn't stutter now and then; it resumes afterwards. Needs a "
              "small helper; saved when you switch \"Pause AirDrop during remote control\" in the menu bar icon's "
              "menu\n");
}

// The last sentence matters to someone on a -rc version who goes back to "stable": that version
// stays until a newer release comes out.
std::string update_channel(UiLanguage l) {
  return pick(l,
              "# 更新通道：\"stable\"（正式版，默认）或 \"prerelease\"（预发布版：也升级到正在测试的 -rc 版本，新功能来得早，可能不稳定）。"
              "在托盘菜单、控制台的设置里切换时记下。只往新版本升级：换回正式版不会降级\n",
              "# Update channel: \"stable\" (releases, the default) or \"prerelease\" (also the -rc versions being "
              "tested: new features sooner, possibly unstable). Saved when you switch it in the tray menu or the "
              "console's settings. Updates only go forward: switching back to stable doesn't downgrade\n");
}

std::string check_updates(UiLanguage l) {
  return pick(l,
              "# 自动检查更新（启动后和每 6 小时问一次 GitHub）。发现新版本只提示，点了\"更新\"才下载安装。在托盘菜单、控制台的设置里切换时记下\n",
              "# Check for updates automatically (asks GitHub after starting and every 6 hours). A new version is "
              "only announced; it's downloaded and installed when you click \"Update\". Saved when you switch it in "
              "the tray menu or the console's settings\n");
}

// The remembered fingerprint counts only while `server_fp` is unset, so the text gives two ways
// out after a real certificate change: delete the section and let the next connection record the
// new one, or pin the new value.
std::string server_trust(UiLanguage l) {
  return pick(l,
              "# 第一次连上中转服务器时记下的证书指纹（没有设置 server_fp 时使用）：之后服务器的证书变了就拒绝连接，防止有人冒充服务器。\n"
              "# 服务器确实换了证书时，删掉这一段（或者写上新的 server_fp），然后重新启动 Quillet\n",
              "# Certificate fingerprint remembered on the first connection to the relay server (used when server_fp "
              "isn't set): if the server's certificate changes later, Quillet refuses to connect, so nobody can "
              "impersonate the server.\n"
              "# If the server really got a new certificate, delete this section (or set the new server_fp) and "
              "restart Quillet\n");
}

std::string host(UiLanguage l) {
  return pick(l,
              "# 本机作为被控端的端到端加密身份（key）和配对码（pairing），由 Quillet 维护，都是加密保存的。\n"
              "# 删掉 key 会生成新的身份：连过本机的控制端会提示本机的身份变了\n",
              "# This computer's end-to-end encryption identity as a host (key) and its pairing code (pairing). "
              "Maintained by Quillet, stored encrypted.\n"
              "# Deleting key creates a new identity: controllers that connected before will warn that this "
              "computer's identity changed\n");
}

// Deleting this identity undoes the pairings from the console's side; deleting an entry under
// `paired` undoes a single controller's on the host's side.
std::string controller(UiLanguage l) {
  return pick(l,
              "# 控制台的端到端加密身份（加密保存，Windows 上每个账户一把）。配对过的电脑靠它认出这个控制台；删掉了就要重新配对\n",
              "# The console's end-to-end encryption identity (stored encrypted, one per account on Windows). Paired "
              "computers recognize this console by it; delete it and you'll have to pair again\n");
}

std::string paired(UiLanguage l) {
  return pick(l, "# 配对过的控制端（它们的公钥）：不用配对码就能连本机。删掉一项就是忘掉那个控制端\n",
              "# Paired controllers (their public keys): they can connect without the pairing code. Delete an "
              "entry to forget that controller\n");
}

// The last line makes a promise: a plain code of 6 digits is accepted next to an encrypted one, so
// whatever loads this table must keep taking both.
std::string device(UiLanguage l) {
  return pick(l,
              "# 我的设备：控制台连接过的电脑，连上时自动保存（\"新建连接\"页里的\"我的设备\"，最多 50 台）。\n"
              "# code 用你的 Windows 账户加密过，别的账户、别的电脑解不开；手动添加时直接写 6 位数字。\n",
              "# My devices: computers the console has connected to, saved automatically (\"My devices\" on the New "
              "connection page, up to 50).\n"
              "# code is encrypted with your Windows account; other accounts and computers can't read it. To add "
              "one by hand, just write the 6 digits.\n");
}

// `relay` and `fingerprint` land inside `#` lines, so each has to be a single line: a line break
// in one would end the comment and leave the rest as TOML. With relay "r:1" and fingerprint "ab",
// the address line ends in "r:1", the example reads `server = "relay.example.com:4433"` and the
// fingerprint line ends in "ab".
std::string template_text(UiLanguage l, std::string_view relay, std::string_view fingerprint) {
  if (l == UiLanguage::Zh) {
    // The three `{}` are filled by position, so the arguments have to follow their order in the
    // text: built-in address, example address, built-in fingerprint. A literal brace added to the
    // text would need doubling.
    return fmt::format(
        "# Quillet 配置文件。修改后要重新启动 Quillet 才生效（托盘菜单\"退出\"，然后再打开 Quillet）。\n"
        "# 这个文件由 Quillet 维护（保存控制码、开机自动启动、界面语言、控制台的\"我的设备\"），手动修改的内容和注释都会保留。\n"
        "# 不小心删掉了也没关系：Quillet 会按默认配置重新生成，控制码和我的设备不会丢。\n"
        "\n"
        "# 中转服务器地址 host:port（UDP）。不设置时使用编译进程序的地址：{}\n"
        "# server = \"{}\"\n"
        "\n"
        "# 中转服务器证书的 SHA-256 指纹（服务器日志里打印的 64 位十六进制，可以用 : 或空格分隔）。\n"
        "# 设为 \"\" 表示不固定指纹：第一次连接时记住服务器的证书（下面的 [server_trust]），之后证书变了就拒绝连接。"
        "不设置时使用编译进程序的指纹：{}\n"
        "# server_fp = \"\"\n"
        "\n"
        "# 开机自动启动。为所有用户安装时：开机后被控端服务自动运行（登录之前也能被控制），登录后显示托盘图标；\n"
        "# 仅为当前用户安装时：这个用户登录后自动打开 Quillet。托盘菜单里也可以切换\n"
        "autostart = true\n"
        "\n"
        "# 控制码：第一次连上服务器时由服务器分配，之后一直使用同一个（重启、掉线、升级都不变）。\n"
        "# 托盘菜单\"更换控制码\"会换一个新的；删掉 code 和 secret 则下次启动时重新分配。\n"
        "# secret 是取回这个控制码的凭据，用 Windows DPAPI 加密过，只有这台电脑上的 Quillet 能解开\n"
        "[code]\n",
        relay, kExampleRelay, fingerprint);
  }
  // Same layout and argument order as the Chinese text. `server` and `server_fp` stay commented
  // out, so the built-in values apply until the user sets them, while `autostart = true` is live.
  // The `[code]` header has to come last: in TOML a key written below it belongs to that table, so
  // a new top-level key goes above it.
  return fmt::format(
      "# Quillet configuration. Restart Quillet after editing it (tray menu \"Quit\", then open Quillet again).\n"
      "# Quillet maintains this file (it saves the control code, the autostart setting, the UI language and the "
      "console's \"My devices\"); your edits and comments are kept.\n"
      "# If it gets deleted by accident, Quillet recreates it with the default settings, keeping the control code "
      "and your devices.\n"
      "\n"
      "# Relay server address host:port (UDP). Without it the address built into the program is used: {}\n"
      "# server = \"{}\"\n"
      "\n"
      "# SHA-256 fingerprint of the relay server certificate (the 64 hex digits printed in the server log, `:` and "
      "spaces are allowed).\n"
      "# \"\" means no fixed fingerprint: the server's certificate is remembered on the first connection "
      "([server_trust] below) and a different one is refused later. Without it the built-in fingerprint is used: "
      "{}\n"
      "# server_fp = \"\"\n"
      "\n"
      "# Start with Windows. Installed for all users: the host service runs after boot (the computer can be "
      "controlled before anyone signs in),\n"
      "# and the tray icon shows up after signing in. Installed just for one user: Quillet opens when that user "
      "signs in. Can also be changed in the tray menu\n"
      "autostart = true\n"
      "\n"
      "# Control code: assigned by the server the first time, then always the same (across restarts, disconnects "
      "and upgrades).\n"
      "# \"Change control code\" in the tray menu gets a new one; delete code and secret to get a new one at the "
      "next start.\n"
      "# secret proves to the server that this computer owns the code. It's encrypted with Windows DPAPI, only "
      "Quillet on this computer can read it\n"
      "[code]\n",
      relay, kExampleRelay, fingerprint);
}

}  // namespace quillet::config::blocks

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name></name>
    <message id="stub_splash_title">
        <source>Preparing to install kelpa…</source>
        <translation>正在准备安装 kelpa…</translation>
    </message>
    <message id="stub_downloading">
        <source>Downloading kelpa %1…</source>
        <translation>正在下载 kelpa %1…</translation>
    </message>
    <message id="stub_resuming">
        <source>Resuming the download…</source>
        <translation>正在继续下载…</translation>
    </message>
    <message id="stub_waiting_network">
        <source>Waiting for the network connection…</source>
        <translation>正在等待网络连接…</translation>
    </message>
    <message id="stub_verifying">
        <source>Verifying the download…</source>
        <translation>正在验证下载的文件…</translation>
    </message>
    <message id="stub_installing">
        <source>Installing kelpa…</source>
        <translation>正在安装 kelpa…</translation>
    </message>
    <message id="stub_completed">
        <source>kelpa is installed. Opening it now…</source>
        <translation>kelpa 已安装，正在打开…</translation>
    </message>
    <message id="stub_no_network">
        <source>The Internet connection is not available. Connect to the Internet, then open the installer again.</source>
        <translation>无法连接到互联网。请连接网络后再打开安装程序。</translation>
    </message>
    <message id="stub_error_network_title">
        <source>No Network Connection</source>
        <translation>没有网络连接</translation>
    </message>
    <message id="stub_server_error">
        <source>The download server could not be reached. Please try again later.</source>
        <translation>无法连接到下载服务器，请稍后再试。</translation>
    </message>
    <message id="stub_error_server_title">
        <source>Server Unavailable</source>
        <translation>服务器不可用</translation>
    </message>
    <message id="stub_disk_space">
        <source>There is not enough free disk space. At least 525 MB are needed.</source>
        <translation>磁盘空间不足，至少需要 525 MB 可用空间。</translation>
    </message>
    <message id="stub_error_disk_title">
        <source>Not Enough Disk Space</source>
        <translation>磁盘空间不足</translation>
    </message>
    <message id="stub_error_download_title">
        <source>Download Failed</source>
        <translation>下载失败</translation>
    </message>
    <message id="stub_url_error_unknown">
        <source>An unknown network error occurred.</source>
        <translation>发生未知网络错误。</translation>
    </message>
    <message id="stub_url_error_cancelled">
        <source>The operation was cancelled.</source>
        <translation>操作已取消。</translation>
    </message>
    <message id="stub_url_error_bad_url">
        <source>The URL is not valid.</source>
        <translation>URL 无效。</translation>
    </message>
    <message id="stub_url_error_timed_out">
        <source>The request timed out.</source>
        <translation>请求超时。</translation>
    </message>
    <message id="stub_url_error_unsupported_url">
        <source>The URL is not supported.</source>
        <translation>不支持此 URL。</translation>
    </message>
    <message id="stub_url_error_cannot_find_host">
        <source>A server with the specified hostname could not be found.</source>
        <translation>找不到具有指定主机名的服务器。</translation>
    </message>
    <message id="stub_url_error_cannot_connect_to_host">
        <source>Could not connect to the server.</source>
        <translation>无法连接到服务器。</translation>
    </message>
    <message id="stub_url_error_network_connection_lost">
        <source>The network connection was lost.</source>
        <translation>网络连接已中断。</translation>
    </message>
    <message id="stub_url_error_dns_lookup_failed">
        <source>The host name could not be resolved.</source>
        <translation>无法解析主机名。</translation>
    </message>
    <message id="stub_url_error_too_many_redirects">
        <source>There were too many redirects.</source>
        <translation>重定向次数过多。</translation>
    </message>
    <message id="stub_url_error_resource_unavailable">
        <source>The resource is not available.</source>
        <translation>该资源不可用。</translation>
    </message>
    <message id="stub_url_error_not_connected">
        <source>The Internet connection appears to be offline.</source>
        <translation>互联网连接似乎已断开。</translation>
    </message>
    <message id="stub_url_error_bad_server_response">
        <source>The server sent a bad response.</source>
        <translation>服务器返回了错误的响应。</translation>
    </message>
    <message id="stub_url_error_cannot_decode">
        <source>The server's data could not be decoded.</source>
        <translation>无法解码服务器的数据。</translation>
    </message>
    <message id="stub_url_error_cannot_parse_response">
        <source>The server's response could not be parsed.</source>
        <translation>无法解析服务器的响应。</translation>
    </message>
    <message id="stub_url_error_data_length_exceeds_maximum">
        <source>The server's response was larger than allowed.</source>
        <translation>服务器的响应超出了允许的大小。</translation>
    </message>
    <message id="stub_url_error_cannot_write_to_file">
        <source>The downloaded data could not be written to disk.</source>
        <translation>无法将下载的数据写入磁盘。</translation>
    </message>
    <message id="stub_url_error_secure_connection_failed">
        <source>A TLS error occurred and a secure connection to the server cannot be made.</source>
        <translation>发生 TLS 错误，无法与服务器建立安全连接。</translation>
    </message>
    <message id="stub_url_error_certificate_untrusted">
        <source>The certificate for this server is invalid.</source>
        <translation>此服务器的证书无效。</translation>
    </message>
    <message id="stub_download_resume_failed">
        <source>The stopped download could not be continued.</source>
        <translation>无法继续已停止的下载。</translation>
    </message>
    <message id="stub_download_resume_mismatch">
        <source>The server did not continue the download where it stopped.</source>
        <translation>服务器没有从停止的位置继续下载。</translation>
    </message>
    <message id="stub_release_signature_missing">
        <source>The release could not be verified: the server sent no signature for it.</source>
        <translation>无法验证此版本：服务器没有提供它的签名。</translation>
    </message>
    <message id="stub_release_signature_malformed">
        <source>The release could not be verified: its signature is not in the expected form.</source>
        <translation>无法验证此版本：它的签名格式不正确。</translation>
    </message>
    <message id="stub_release_signature_unverified">
        <source>The release could not be verified: its signature was not made with a trusted key.</source>
        <translation>无法验证此版本：它的签名不是用受信任的密钥生成的。</translation>
    </message>
    <message id="stub_elevated_command_failed">
        <source>The command with administrator rights ended with status %1</source>
        <translation>以管理员权限运行的命令结束，状态为 %1</translation>
    </message>
    <message id="stub_verify_failed">
        <source>The downloaded file is damaged. Please open the installer again.</source>
        <translation>下载的文件已损坏，请重新打开安装程序。</translation>
    </message>
    <message id="stub_error_verify_title">
        <source>Verification Failed</source>
        <translation>验证失败</translation>
    </message>
    <message id="stub_error_extract_title">
        <source>Extraction Failed</source>
        <translation>解压失败</translation>
    </message>
    <message id="stub_permission_mac">
        <source>kelpa could not be copied to the Applications folder. Please check your permissions and try again.</source>
        <translation>无法将 kelpa 复制到“应用程序”文件夹，请检查权限后重试。</translation>
    </message>
    <message id="stub_error_install_title">
        <source>Installation Failed</source>
        <translation>安装失败</translation>
    </message>
    <message id="stub_applications_folder_missing">
        <source>kelpa could not be installed because the folder %1 does not exist.</source>
        <translation>无法安装 kelpa，因为文件夹 %1 不存在。</translation>
    </message>
    <message id="stub_already_installed">
        <source>kelpa is already installed. Do you want to install it again?</source>
        <translation>kelpa 已经安装。要重新安装吗？</translation>
    </message>
    <message id="stub_error_installed_title">
        <source>Already Installed</source>
        <translation>已经安装</translation>
    </message>
    <message id="stub_unsupported_os">
        <source>kelpa needs a newer version of the operating system.</source>
        <translation>kelpa 需要更新版本的操作系统。</translation>
    </message>
    <message id="stub_error_system_title">
        <source>System Not Supported</source>
        <translation>不支持此系统</translation>
    </message>
    <message id="stub_unsupported_chip">
        <source>kelpa needs a computer with a 64-bit Arm processor.</source>
        <translation>kelpa 需要配备 64 位 Arm 处理器的电脑。</translation>
    </message>
    <message id="stub_btn_reinstall">
        <source>Reinstall</source>
        <translation>重新安装</translation>
    </message>
    <message id="stub_btn_cancel">
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message id="stub_downloading_again">
        <source>Downloading again, %1 of %2…</source>
        <translation>正在重新下载（第 %1 次，共 %2 次）…</translation>
    </message>
    <message id="stub_amount_of_total">
        <source>%1 of %2</source>
        <translation>%1 / %2</translation>
    </message>
    <message id="stub_amount_held">
        <source>%1 downloaded</source>
        <translation>已下载 %1</translation>
    </message>
    <message id="stub_time_left_few_seconds">
        <source>a few seconds left</source>
        <translation>还剩几秒</translation>
    </message>
    <message id="stub_time_left_seconds">
        <source>about %1 seconds left</source>
        <translation>大约还剩 %1 秒</translation>
    </message>
    <message id="stub_time_left_minute">
        <source>about 1 minute left</source>
        <translation>大约还剩 1 分钟</translation>
    </message>
    <message id="stub_time_left_minutes">
        <source>about %1 minutes left</source>
        <translation>大约还剩 %1 分钟</translation>
    </message>
    <message id="stub_time_left_hours">
        <source>about %1 hours left</source>
        <translation>大约还剩 %1 小时</translation>
    </message>
    <message id="stub_network_wait">
        <source>The Internet connection was lost. The download continues by itself once the connection is back.</source>
        <translation>网络连接已断开。连接恢复后，下载会自动继续。</translation>
    </message>
    <message id="stub_btn_keep_waiting">
        <source>Keep Waiting</source>
        <translation>继续等待</translation>
    </message>
    <message id="stub_btn_quit">
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message id="stub_btn_ok">
        <source>OK</source>
        <translation>好</translation>
    </message>
    <message id="stub_error_release_title">
        <source>Release Not Verified</source>
        <translation>无法验证版本</translation>
    </message>
    <message id="stub_release_unverified">
        <source>Nothing was installed: the publisher&apos;s release could not be verified. Please try again later.</source>
        <translation>未安装任何内容：无法验证发布者的版本。请稍后再试。</translation>
    </message>
    <message id="stub_server_error_status">
        <source>The download server answered with an error. Nothing was installed. Please try again later.</source>
        <translation>下载服务器返回了错误。未安装任何内容。请稍后再试。</translation>
    </message>
    <message id="stub_extract_failed">
        <source>The downloaded application could not be unpacked. Nothing was installed. Please try again later.</source>
        <translation>无法解压下载的应用程序。未安装任何内容。请稍后再试。</translation>
    </message>
    <message id="stub_unsupported_os_version">
        <source>kelpa needs %1 or later.</source>
        <translation>kelpa 需要 %1 或更高版本。</translation>
    </message>
    <message id="stub_disk_space_needed">
        <source>There is not enough free disk space in “%1”: kelpa needs %2 there, and %3 are free.</source>
        <translation>“%1”中的磁盘空间不足：kelpa 在此需要 %2，可用 %3。</translation>
    </message>
    <message id="window_title">
        <source>kelpa Installer</source>
        <translation>kelpa 安装程序</translation>
    </message>
</context>
</TS>

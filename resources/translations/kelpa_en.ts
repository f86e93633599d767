<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="stub_splash_title">
        <source>Preparing to install kelpa…</source>
        <translation>Preparing to install kelpa…</translation>
    </message>
    <message id="stub_downloading">
        <source>Downloading kelpa %1…</source>
        <translation>Downloading kelpa %1…</translation>
    </message>
    <message id="stub_resuming">
        <source>Resuming the download…</source>
        <translation>Resuming the download…</translation>
    </message>
    <message id="stub_waiting_network">
        <source>Waiting for the network connection…</source>
        <translation>Waiting for the network connection…</translation>
    </message>
    <message id="stub_verifying">
        <source>Verifying the download…</source>
        <translation>Verifying the download…</translation>
    </message>
    <message id="stub_installing">
        <source>Installing kelpa…</source>
        <translation>Installing kelpa…</translation>
    </message>
    <message id="stub_completed">
        <source>kelpa is installed. Opening it now…</source>
        <translation>kelpa is installed. Opening it now…</translation>
    </message>
    <message id="stub_no_network">
        <source>The Internet connection is not available. Connect to the Internet, then open the installer again.</source>
        <translation>The Internet connection is not available. Connect to the Internet, then open the installer again.</translation>
    </message>
    <message id="stub_error_network_title">
        <source>No Network Connection</source>
        <translation>No Network Connection</translation>
    </message>
    <message id="stub_server_error">
        <source>The download server could not be reached. Please try again later.</source>
        <translation>The download server could not be reached. Please try again later.</translation>
    </message>
    <message id="stub_error_server_title">
        <source>Server Unavailable</source>
        <translation>Server Unavailable</translation>
    </message>
    <message id="stub_disk_space">
        <source>There is not enough free disk space. At least 525 MB are needed.</source>
        <translation>There is not enough free disk space. At least 525 MB are needed.</translation>
    </message>
    <message id="stub_error_disk_title">
        <source>Not Enough Disk Space</source>
        <translation>Not Enough Disk Space</translation>
    </message>
    <message id="stub_error_download_title">
        <source>Download Failed</source>
        <translation>Download Failed</translation>
    </message>
    <message id="stub_url_error_unknown">
        <source>An unknown network error occurred.</source>
        <translation>An unknown network error occurred.</translation>
    </message>
    <message id="stub_url_error_cancelled">
        <source>The operation was cancelled.</source>
        <translation>The operation was cancelled.</translation>
    </message>
    <message id="stub_url_error_bad_url">
        <source>The URL is not valid.</source>
        <translation>The URL is not valid.</translation>
    </message>
    <message id="stub_url_error_timed_out">
        <source>The request timed out.</source>
        <translation>The request timed out.</translation>
    </message>
    <message id="stub_url_error_unsupported_url">
        <source>The URL is not supported.</source>
        <translation>The URL is not supported.</translation>
    </message>
    <message id="stub_url_error_cannot_find_host">
        <source>A server with the specified hostname could not be found.</source>
        <translation>A server with the specified hostname could not be found.</translation>
    </message>
    <message id="stub_url_error_cannot_connect_to_host">
        <source>Could not connect to the server.</source>
        <translation>Could not connect to the server.</translation>
    </message>
    <message id="stub_url_error_network_connection_lost">
        <source>The network connection was lost.</source>
        <translation>The network connection was lost.</translation>
    </message>
    <message id="stub_url_error_dns_lookup_failed">
        <source>The host name could not be resolved.</source>
        <translation>The host name could not be resolved.</translation>
    </message>
    <message id="stub_url_error_too_many_redirects">
        <source>There were too many redirects.</source>
        <translation>There were too many redirects.</translation>
    </message>
    <message id="stub_url_error_resource_unavailable">
        <source>The resource is not available.</source>
        <translation>The resource is not available.</translation>
    </message>
    <message id="stub_url_error_not_connected">
        <source>The Internet connection appears to be offline.</source>
        <translation>The Internet connection appears to be offline.</translation>
    </message>
    <message id="stub_url_error_bad_server_response">
        <source>The server sent a bad response.</source>
        <translation>The server sent a bad response.</translation>
    </message>
    <message id="stub_url_error_cannot_decode">
        <source>The server's data could not be decoded.</source>
        <translation>The server's data could not be decoded.</translation>
    </message>
    <message id="stub_url_error_cannot_parse_response">
        <source>The server's response could not be parsed.</source>
        <translation>The server's response could not be parsed.</translation>
    </message>
    <message id="stub_url_error_data_length_exceeds_maximum">
        <source>The server's response was larger than allowed.</source>
        <translation>The server's response was larger than allowed.</translation>
    </message>
    <message id="stub_url_error_cannot_write_to_file">
        <source>The downloaded data could not be written to disk.</source>
        <translation>The downloaded data could not be written to disk.</translation>
    </message>
    <message id="stub_url_error_secure_connection_failed">
        <source>A TLS error occurred and a secure connection to the server cannot be made.</source>
        <translation>A TLS error occurred and a secure connection to the server cannot be made.</translation>
    </message>
    <message id="stub_url_error_certificate_untrusted">
        <source>The certificate for this server is invalid.</source>
        <translation>The certificate for this server is invalid.</translation>
    </message>
    <message id="stub_download_resume_failed">
        <source>The stopped download could not be continued.</source>
        <translation>The stopped download could not be continued.</translation>
    </message>
    <message id="stub_download_resume_mismatch">
        <source>The server did not continue the download where it stopped.</source>
        <translation>The server did not continue the download where it stopped.</translation>
    </message>
    <message id="stub_release_signature_missing">
        <source>The release could not be verified: the server sent no signature for it.</source>
        <translation>The release could not be verified: the server sent no signature for it.</translation>
    </message>
    <message id="stub_release_signature_malformed">
        <source>The release could not be verified: its signature is not in the expected form.</source>
        <translation>The release could not be verified: its signature is not in the expected form.</translation>
    </message>
    <message id="stub_release_signature_unverified">
        <source>The release could not be verified: its signature was not made with a trusted key.</source>
        <translation>The release could not be verified: its signature was not made with a trusted key.</translation>
    </message>
    <message id="stub_elevated_command_failed">
        <source>The command with administrator rights ended with status %1</source>
        <translation>The command with administrator rights ended with status %1</translation>
    </message>
    <message id="stub_verify_failed">
        <source>The downloaded file is damaged. Please open the installer again.</source>
        <translation>The downloaded file is damaged. Please open the installer again.</translation>
    </message>
    <message id="stub_error_verify_title">
        <source>Verification Failed</source>
        <translation>Verification Failed</translation>
    </message>
    <message id="stub_error_extract_title">
        <source>Extraction Failed</source>
        <translation>Extraction Failed</translation>
    </message>
    <message id="stub_permission_mac">
        <source>kelpa could not be copied to the Applications folder. Please check your permissions and try again.</source>
        <translation>kelpa could not be copied to the Applications folder. Please check your permissions and try again.</translation>
    </message>
    <message id="stub_error_install_title">
        <source>Installation Failed</source>
        <translation>Installation Failed</translation>
    </message>
    <message id="stub_applications_folder_missing">
        <source>kelpa could not be installed because the folder %1 does not exist.</source>
        <translation>kelpa could not be installed because the folder %1 does not exist.</translation>
    </message>
    <message id="stub_already_installed">
        <source>kelpa is already installed. Do you want to install it again?</source>
        <translation>kelpa is already installed. Do you want to install it again?</translation>
    </message>
    <message id="stub_error_installed_title">
        <source>Already Installed</source>
        <translation>Already Installed</translation>
    </message>
    <message id="stub_unsupported_os">
        <source>kelpa needs a newer version of the operating system.</source>
        <translation>kelpa needs a newer version of the operating system.</translation>
    </message>
    <message id="stub_error_system_title">
        <source>System Not Supported</source>
        <translation>System Not Supported</translation>
    </message>
    <message id="stub_unsupported_chip">
        <source>kelpa needs a computer with a 64-bit Arm processor.</source>
        <translation>kelpa needs a computer with a 64-bit Arm processor.</translation>
    </message>
    <message id="stub_btn_reinstall">
        <source>Reinstall</source>
        <translation>Reinstall</translation>
    </message>
    <message id="stub_btn_cancel">
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message id="stub_downloading_again">
        <source>Downloading again, %1 of %2…</source>
        <translation>Downloading again, %1 of %2…</translation>
    </message>
    <message id="stub_amount_of_total">
        <source>%1 of %2</source>
        <translation>%1 of %2</translation>
    </message>
    <message id="stub_amount_held">
        <source>%1 downloaded</source>
        <translation>%1 downloaded</translation>
    </message>
    <message id="stub_time_left_few_seconds">
        <source>a few seconds left</source>
        <translation>a few seconds left</translation>
    </message>
    <message id="stub_time_left_seconds">
        <source>about %1 seconds left</source>
        <translation>about %1 seconds left</translation>
    </message>
    <message id="stub_time_left_minute">
        <source>about 1 minute left</source>
        <translation>about 1 minute left</translation>
    </message>
    <message id="stub_time_left_minutes">
        <source>about %1 minutes left</source>
        <translation>about %1 minutes left</translation>
    </message>
    <message id="stub_time_left_hours">
        <source>about %1 hours left</source>
        <translation>about %1 hours left</translation>
    </message>
    <message id="stub_network_wait">
        <source>The Internet connection was lost. The download continues by itself once the connection is back.</source>
        <translation>The Internet connection was lost. The download continues by itself once the connection is back.</translation>
    </message>
    <message id="stub_btn_keep_waiting">
        <source>Keep Waiting</source>
        <translation>Keep Waiting</translation>
    </message>
    <message id="stub_btn_quit">
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message id="stub_btn_ok">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="stub_error_release_title">
        <source>Release Not Verified</source>
        <translation>Release Not Verified</translation>
    </message>
    <message id="stub_release_unverified">
        <source>Nothing was installed: the publisher&apos;s release could not be verified. Please try again later.</source>
        <translation>Nothing was installed: the publisher&apos;s release could not be verified. Please try again later.</translation>
    </message>
    <message id="stub_server_error_status">
        <source>The download server answered with an error. Nothing was installed. Please try again later.</source>
        <translation>The download server answered with an error. Nothing was installed. Please try again later.</translation>
    </message>
    <message id="stub_extract_failed">
        <source>The downloaded application could not be unpacked. Nothing was installed. Please try again later.</source>
        <translation>The downloaded application could not be unpacked. Nothing was installed. Please try again later.</translation>
    </message>
    <message id="stub_unsupported_os_version">
        <source>kelpa needs %1 or later.</source>
        <translation>kelpa needs %1 or later.</translation>
    </message>
    <message id="stub_disk_space_needed">
        <source>There is not enough free disk space in “%1”: kelpa needs %2 there, and %3 are free.</source>
        <translation>There is not enough free disk space in “%1”: kelpa needs %2 there, and %3 are free.</translation>
    </message>
    <message id="window_title">
        <source>kelpa Installer</source>
        <translation>kelpa Installer</translation>
    </message>
</context>
</TS>

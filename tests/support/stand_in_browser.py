"""A default browser for https links that only records the link it is
given, installed as a desktop user's default browser is: a desktop entry
for x-scheme-handler/https and the user's mimeapps.list. The program's
opener, xdg-utils' xdg-open, finds it as it finds any desktop's browser."""

import os


def install(folder, data_home, config_home):
    """Installs the stand-in for the user whose XDG data and configuration
    folders are given; returns the file of the links it was handed, one a
    line."""
    opened = os.path.join(folder, "opened-links")
    browser = os.path.join(folder, "stand-in-browser")
    with open(browser, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
    os.chmod(browser, 0o755)
    applications = os.path.join(data_home, "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "velmo-stand-in-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                f"Exec={browser} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n")
    os.makedirs(config_home, exist_ok=True)
    with open(os.path.join(config_home, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=velmo-stand-in-browser.desktop\n")
    return opened


def opened_links(path):
    """The links the stand-in was handed so far, in order."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()

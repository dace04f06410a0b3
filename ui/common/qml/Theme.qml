pragma Singleton
import QtQuick

// Colours and font sizes shared by the screens, derived from the system palette.
QtObject {
    id: theme

    property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
    property SystemPalette disabledPalette: SystemPalette { colorGroup: SystemPalette.Disabled }

    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property color accent: palette.highlight
    readonly property color accentText: palette.highlightedText
    readonly property color window: palette.window
    readonly property color base: palette.base
    readonly property color text: palette.windowText
    // the platform's secondary, tertiary and quaternary text styles
    readonly property color secondary: Qt.rgba(text.r, text.g, text.b, 0.62)
    readonly property color tertiary: Qt.rgba(text.r, text.g, text.b, 0.42)
    readonly property color quaternary: Qt.rgba(text.r, text.g, text.b, 0.36)
    readonly property color separator: Qt.rgba(text.r, text.g, text.b, 0.12)
    readonly property color fill: Qt.rgba(text.r, text.g, text.b, 0.06)
    readonly property color tertiaryFill: Qt.rgba(text.r, text.g, text.b, 0.09)
    readonly property color sidebar: dark ? Qt.lighter(window, 1.12) : Qt.darker(window, 1.035)
    readonly property color content: dark ? window : Qt.lighter(window, 1.04)
    readonly property color green: "#28a745"
    readonly property color red: "#e0443e"
    readonly property color orange: "#f29b1d"
    readonly property color grey: Qt.rgba(text.r, text.g, text.b, 0.45)

    readonly property int body: 13
    readonly property int callout: 12
    readonly property int subheadline: 12
    readonly property int caption: 11
    readonly property int caption2: 10
    readonly property int headline: 13
    readonly property int title: 22
    readonly property int title2: 17
    readonly property int title3: 15
    readonly property string monospace: "monospace"

    // The controls style keeps colours of its own whatever the desktop's colour scheme is;
    // this gives `target` (an item or a popup) and everything under it the system palette, so
    // the controls' texts, fields, buttons and menus follow a dark desktop as the rest does.
    // role of the controls' palette: role of the system palette it takes
    readonly property var paletteRoles: ({
        window: "window", windowText: "windowText", base: "base", alternateBase: "alternateBase",
        text: "text", button: "button", buttonText: "buttonText", highlight: "highlight",
        highlightedText: "highlightedText", placeholderText: "placeholderText", light: "light",
        midlight: "midlight", mid: "mid", dark: "dark", shadow: "shadow",
        toolTipBase: "base", toolTipText: "text"
    })
    function adoptSystemPalette(target) {
        for (const role in paletteRoles) {
            const from = paletteRoles[role]
            target.palette[role] = Qt.binding(() => theme.palette[from])
            target.palette.disabled[role] = Qt.binding(() => theme.disabledPalette[from])
        }
    }

    // "RRGGBB" or "AARRGGBB" of a colour, for image://icon/ addresses
    function hex(c) {
        const s = c.toString()
        return s.length > 0 && s[0] === "#" ? s.substring(1) : "-"
    }
}

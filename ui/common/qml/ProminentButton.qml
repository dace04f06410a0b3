import QtQuick
import QtQuick.Controls

// A button filled with the accent colour, for a screen's main action.
Button {
    id: button
    property bool large: false

    implicitHeight: large ? 34 : 28
    leftPadding: 16
    rightPadding: 16
    font.pixelSize: Theme.body
    font.weight: Font.Medium
    hoverEnabled: true

    contentItem: Text {
        text: button.text
        font: button.font
        color: Theme.accentText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 7
        color: button.down ? Qt.darker(Theme.accent, 1.15) : button.hovered ? Qt.lighter(Theme.accent, 1.08) : Theme.accent
        opacity: button.enabled ? 1 : 0.45
    }
}

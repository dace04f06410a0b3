import QtQuick
import QtQuick.Controls

// The prominent button of a screen: white text on the accent colour.
Button {
    id: button
    property string systemImage
    property int textSize: Theme.body
    property color accent: Theme.accent

    hoverEnabled: true
    font.pixelSize: textSize
    font.weight: Font.Medium
    leftPadding: 14
    rightPadding: 14
    implicitHeight: Math.max(28, contentItem.implicitHeight + 10)

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        SysIcon {
            visible: button.systemImage.length > 0
            anchors.verticalCenter: parent.verticalCenter
            name: button.systemImage
            size: button.textSize
            color: Theme.accentText
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            font: button.font
            color: Theme.accentText
        }
        }
    }
    background: Rectangle {
        radius: 6
        opacity: button.enabled ? 1 : 0.45
        color: button.down ? Qt.darker(button.accent, 1.15) : button.hovered ? Qt.lighter(button.accent, 1.08) : button.accent
    }
}

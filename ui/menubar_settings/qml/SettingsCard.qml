import QtQuick
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.MenubarSettings

// A titled card of the settings screen: an icon tile and the title over the card's rows.
PanelGlass {
    id: card
    property string title
    property string icon
    property color iconColor: Theme.accent
    property int bodySpacing: 12
    default property alias content: body.data

    radius: 12
    tint: iconColor
    tintOpacity: 0.15
    implicitHeight: column.implicitHeight + 32

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14

        RowLayout {
            spacing: 8
            Rectangle {
                implicitWidth: 22; implicitHeight: 22; radius: 5
                color: Qt.rgba(card.iconColor.r, card.iconColor.g, card.iconColor.b, 0.12)
                SysIcon { anchors.centerIn: parent; name: card.icon; size: 13; color: card.iconColor }
            }
            Text {
                objectName: "cardTitle"
                text: card.title
                font.pixelSize: Theme.subheadline
                font.weight: Font.DemiBold
                color: Theme.text
            }
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: card.bodySpacing
        }
    }
}

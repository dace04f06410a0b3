import QtQuick
import QtQuick.Layouts
import Quorlan.Common

// One line of a card: the label at the leading edge, the control at the trailing edge.
RowLayout {
    id: row
    property string label
    default property alias content: trailing.data

    Layout.fillWidth: true
    spacing: 8

    Text {
        text: row.label
        font.pixelSize: Theme.subheadline
        color: Theme.secondary
        Layout.alignment: Qt.AlignVCenter
    }
    Item { Layout.fillWidth: true }
    RowLayout {
        id: trailing
        spacing: 6
        Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
    }
}

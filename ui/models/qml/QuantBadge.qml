import QtQuick
import QtQuick.Controls
import Quorlan.Common

// The quantization label of a model card, coloured by its kind.
Rectangle {
    id: badge
    property string quantization
    property string colorName: "gray"  // from the view model: green, blue, orange or gray
    readonly property color tint: colorName === "green" ? Theme.green
                                : colorName === "blue" ? "#2f7de1"
                                : colorName === "orange" ? Theme.orange : Theme.grey

    implicitWidth: label.implicitWidth + 10
    implicitHeight: label.implicitHeight + 3
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.2)

    Label {
        id: label
        anchors.centerIn: parent
        text: badge.quantization
        font.pixelSize: 9
        font.weight: Font.DemiBold
        color: badge.tint
    }
}

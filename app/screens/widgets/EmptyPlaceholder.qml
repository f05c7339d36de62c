// A text centred in the space it is given, in the medium title style, bold.
import QtQuick
import Veyra.Widgets

Item {
    property string text

    Text {
        objectName: "emptyText"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: parent.text
        textFormat: Text.PlainText
        font.family: Theme.titleMedium.family
        font.pixelSize: Theme.titleMedium.pixelSize
        font.weight: Font.Bold
        color: Theme.onSurface
        Accessible.name: text
        Accessible.role: Accessible.StaticText
    }
}
